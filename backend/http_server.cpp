/*
 * Runs libmicrohttpd inside the Qt event loop: a QTcpServer takes in sockets, accept() hands them
 * to the daemon, and a notifier on its epoll descriptor and the `_due` timer both call run(). A
 * request gets its Exchange in requestStarted, passes through Callbacks::answer for its head, its
 * body pieces and its end, and loses the Exchange in requestEnded. When the handler gives no
 * response, the connection is suspended under the request's id until HttpServer::answer() resumes
 * it. A second timer shuts down sockets that idle or receive for too long.
 */
#include "backend/http_server.h"

#include <microhttpd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zembra::backend {

namespace {

// A streamed body goes out in pieces of this size.
constexpr size_t streamPieceBytes = 64 * 1024;

// How often connections are checked against their time limits.
constexpr int deadlineCheckMs = 250;

// libmicrohttpd asks to be run again at least this often.
constexpr int longestWaitMs = 1000;

// Accepting fails while the process is out of descriptors; try again shortly instead of never.
constexpr int acceptRetryMs = 200;

// Descriptors kept free of connections, for the state file and the process itself.
constexpr int reservedDescriptors = 64;

// With a soft limit of 1024, 960 are usable: 2000 wanted gives 960, 500 wanted gives 500. A limit
// of 64 or less gives 1, as the unsigned subtraction would wrap. An unknown or infinite limit
// leaves the wanted number as it is.
int descriptorBound(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    const rlim_t usable = limit.rlim_cur > reservedDescriptors ? limit.rlim_cur - reservedDescriptors : 1;
    return int(std::max<rlim_t>(1, std::min<rlim_t>(rlim_t(wanted), usable)));
}

// `code` goes into the JSON unescaped, so it must hold no quote or backslash; the callers here
// pass fixed words.
HttpResponse refusal(int status, const char* code)
{
    return {.status = status, .body = QByteArray(R"({"error":")") + code + "\"}"};
}

// The characters HTTP allows in a header name. A name with a space before the colon fails here.
bool isToken(QByteArrayView text)
{
    static constexpr QByteArrayView punctuation("!#$%&'*+-.^_`|~");
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || punctuation.contains(c);
    });
}

// Bytes no header value may hold: a CR kept in a value stored and sent back ends a header line
// for some clients.
bool hasControl(QByteArrayView value)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // controls. A tab is let through.
    return std::any_of(value.begin(), value.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// The status that refuses a head whose framing a proxy could read otherwise than we do, or 0.
int framingFault(const HttpRequest& head)
{
    if (!head.target.startsWith('/') || !head.url.isValid()) {
        return 400;
    }
    // Counted over the whole list, because header() returns the first match only and would hide a
    // second one.
    int lengths = 0;
    int encodings = 0;
    for (const auto& [name, value] : head.headers) {
        if (!isToken(name) || hasControl(value)) {
            return 400;
        }
        lengths += name.compare("content-length", Qt::CaseInsensitive) == 0 ? 1 : 0;
        encodings += name.compare("transfer-encoding", Qt::CaseInsensitive) == 0 ? 1 : 0;
    }
    // Two lengths, or a length beside a transfer encoding, leave more than one reading of where
    // the body ends.
    if (lengths > 1 || encodings > 1 || (encodings == 1 && lengths == 1)) {
        return 400;
    }
    if (encodings == 1) {
        const QByteArray coding = head.header("transfer-encoding").trimmed().toLower();
        if (coding.isEmpty()) {
            return 400;
        }
        // The whole value must be "chunked": "gzip, chunked" is answered with 501.
        if (coding != "chunked") {
            return 501;
        }
    }
    return 0;
}

const char* refusalCode(int status)
{
    return status == 501 ? "not_implemented" : "bad_request";
}

// Answers a connection over the limits at once and closes it: it holds no slot while it goes.
void refuseAtOnce(int descriptor)
{
    // Built on first use and kept. The calls below must not block, as they run on the event loop's
    // thread, and MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE.
    static const QByteArray body = R"({"error":"too_many_connections"})";
    static const QByteArray answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                     "Content-Length: "
                                     + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(descriptor, answer.constData(), size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(descriptor, SHUT_WR);
    // Unread input would make the close a reset, which can overtake the answer.
    char scratch[4096];
    // Reads at most 16 times 4096 bytes (64 KiB), so a client that keeps sending cannot hold up
    // the loop; it stops sooner when nothing is waiting.
    for (int i = 0; i < 16 && ::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(descriptor);
}

// The position argument is ignored: the device is read in sequence, each call going on where the
// last one stopped.
ssize_t readStream(void* device, uint64_t, char* buffer, size_t max)
{
    const qint64 read = static_cast<QIODevice*>(device)->read(buffer, qint64(max));
    // A file that ends or fails early cannot keep the promised length: the connection is cut.
    return read > 0 ? ssize_t(read) : MHD_CONTENT_READER_END_WITH_ERROR;
}

// Called by libmicrohttpd when the response is finally freed, which may be well after send() has
// returned.
void freeStream(void* device)
{
    delete static_cast<QIODevice*>(device);
}

}  // namespace

// Overriding incomingConnection() keeps QTcpServer from wrapping the descriptor in a QTcpSocket,
// so accept() gets it raw and has to close it or pass it on.
class HttpServer::Listener : public QTcpServer {
public:
    explicit Listener(HttpServer& server) : _server(server) {}

protected:
    void incomingConnection(qintptr descriptor) override { _server.accept(descriptor); }

private:
    HttpServer& _server;
};

// What the server keeps of one request while it is read and answered.
struct HttpServer::Exchange {
    // Stays 0 until the handler is about to be called; a request taken by a receiver gets no id.
    HeldRequestId id = 0;
    // The raw URI, kept from requestStarted because the path libmicrohttpd later gives to the
    // answer callback is already decoded and lacks the query.
    QByteArray target;
    HttpRequest request;
    bool headTaken = false;
    // Set as soon as send() starts; body bytes that come after it are dropped.
    bool answered = false;
    qsizetype maxBodyBytes = 0;
    qsizetype received = 0;
    // When set, it takes the body pieces in place of `request.body`, and its finish() gives the
    // response in place of the handler.
    std::unique_ptr<HttpBodyReceiver> receiver;
    bool held = false;
    // The answer to a held request, sent once its connection is resumed.
    std::optional<HttpResponse> heldAnswer;
};

// One open socket, owned by `_connections` from the library's start notice to its close notice.
// The phase selects the time limit in cutOverdue(), counted from `phaseStartMs`.
struct HttpServer::Connection {
    enum class Phase { waiting, receiving, answering };

    int descriptor = -1;
    // The key in `_perPeer`, stored so that closing lowers the same count that opening raised.
    QString peer;
    QHostAddress address;
    Phase phase = Phase::waiting;
    qint64 phaseStartMs = 0;
    // Set once the socket has been shut down, so that later checks pass over it until the library
    // closes it.
    bool cut = false;
    // The request in progress; libmicrohttpd does not end one whose head never came.
    std::unique_ptr<Exchange> exchange;
};

// Static functions with the signatures libmicrohttpd expects; the server pointer registered in
// listen() comes back as the first argument.
struct HttpServer::Callbacks {
    // Called once the request line is known, before the headers are complete, so the request time
    // limit covers slow headers too. The returned pointer reaches answer() as `*context`; a null
    // one makes it close the connection.
    static void* requestStarted(void* server, const char* uri, MHD_Connection* connection)
    {
        auto& self = *static_cast<HttpServer*>(server);
        Connection* state = self.connectionOf(connection);
        if (!state) {
            return nullptr;
        }
        state->phase = Connection::Phase::receiving;
        state->phaseStartMs = self._clock.elapsed();
        state->exchange = std::make_unique<Exchange>();
        state->exchange->target = QByteArray(uri);
        state->exchange->request.peer = state->address;
        return state->exchange.get();
    }

    // Called several times for one request: first with the head alone, then with each piece of
    // body, then with size 0 at the end, and once more after a held connection is resumed. MHD_NO
    // closes the connection. The order of the checks below tells these calls apart.
    static MHD_Result answer(void* server, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* data, size_t* size, void** context)
    {
        auto& self = *static_cast<HttpServer*>(server);
        auto* exchange = static_cast<Exchange*>(*context);
        if (!exchange) {
            return MHD_NO;
        }
        try {
            if (!exchange->headTaken) {
                exchange->headTaken = true;
                return self.takeHead(connection, *exchange, method) ? MHD_YES : MHD_NO;
            }
            if (*size > 0) {
                return self.takeBody(*exchange, data, size) ? MHD_YES : MHD_NO;
            }
            // The head was refused and its answer is queued already; the handler must not see this
            // request.
            if (exchange->answered) {
                return MHD_YES;
            }
            // The call after a resume. It must be caught before the handler is reached, or the
            // request would be handled twice.
            if (exchange->heldAnswer) {
                HttpResponse response = std::move(*exchange->heldAnswer);
                exchange->heldAnswer.reset();
                return self.send(connection, *exchange, std::move(response), false) ? MHD_YES : MHD_NO;
            }
            if (exchange->held) {
                return MHD_YES;
            }
            if (exchange->receiver) {
                return self.send(connection, *exchange, exchange->receiver->finish(), false) ? MHD_YES : MHD_NO;
            }
            exchange->id = ++self._lastRequestId;
            // The id is assigned before the call, so the handler can note it down and use it later
            // in HttpServer::answer().
            std::optional<HttpResponse> response = self._handler.handle(exchange->request, exchange->id);
            if (!response) {
                self.hold(connection, *exchange);
                return MHD_YES;
            }
            return self.send(connection, *exchange, std::move(*response), false) ? MHD_YES : MHD_NO;
        } catch (const std::exception& error) {
            // An exception must not unwind through the C library's frames, so it ends here and
            // costs this connection only.
            std::fprintf(stderr, "request failed: %s\n", error.what());
            return MHD_NO;
        }
    }

    static void requestEnded(void* server, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
    {
        auto& self = *static_cast<HttpServer*>(server);
        if (Connection* state = self.connectionOf(connection)) {
            // Ended while still held: with the id gone, a later HttpServer::answer() returns false
            // and does not resume a dead connection.
            if (state->exchange && state->exchange->held) {
                self._held.erase(state->exchange->id);
            }
            state->exchange.reset();
            // A kept-alive connection goes back to the idle limit, counted from now.
            state->phase = Connection::Phase::waiting;
            state->phaseStartMs = self._clock.elapsed();
        }
    }

    static void connectionChanged(void* server, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode change)
    {
        auto& self = *static_cast<HttpServer*>(server);
        if (change == MHD_CONNECTION_NOTIFY_STARTED) {
            auto state = std::make_unique<Connection>();
            const MHD_ConnectionInfo* descriptor = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            state->descriptor = descriptor ? descriptor->connect_fd : -1;
            state->address = address ? QHostAddress(address->client_addr) : QHostAddress();
            state->peer = state->address.toString();
            state->phaseStartMs = self._clock.elapsed();
            ++self._perPeer[state->peer];
            self._connections[connection] = std::move(state);
            // The deadline timer runs only while there are connections; the last one to close
            // stops it.
            if (!self._deadlines.isActive()) {
                self._deadlines.start();
            }
            return;
        }
        const auto found = self._connections.find(connection);
        if (found == self._connections.end()) {
            return;
        }
        const auto peer = self._perPeer.find(found->second->peer);
        // Erased at zero, so the map does not grow with every address that ever connected.
        if (peer != self._perPeer.end() && --peer->second <= 0) {
            self._perPeer.erase(peer);
        }
        self._connections.erase(found);
        if (self._connections.empty()) {
            self._deadlines.stop();
        }
    }
};

HttpServer::HttpServer(HttpHandler& handler, HttpLimits limits, QObject* parent)
    : QObject(parent), _handler(handler), _limits(limits), _listener(std::make_unique<Listener>(*this))
{
    // Lowered before use: both the daemon's own limit and the check in accept() take this value.
    _limits.maxConnections = descriptorBound(_limits.maxConnections);
    _clock.start();
    _due.setSingleShot(true);
    connect(&_due, &QTimer::timeout, this, &HttpServer::run);
    _deadlines.setInterval(deadlineCheckMs);
    connect(&_deadlines, &QTimer::timeout, this, &HttpServer::cutOverdue);
    // A connection that could not be accepted stays queued and keeps the listening socket
    // readable; without the pause it would report the same error over and over.
    connect(_listener.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        _listener->pauseAccepting();
        QTimer::singleShot(acceptRetryMs, this, [this] { _listener->resumeAccepting(); });
    });
}

HttpServer::~HttpServer()
{
    if (!_daemon) {
        return;
    }
    // libmicrohttpd refuses to stop with a connection suspended; resumed, each is closed with the rest.
    for (const auto& [id, connection] : _held) {
        MHD_resume_connection(connection);
    }
    _held.clear();
    // Stopping ends the remaining connections through the callbacks, which still use
    // `_connections` and `_perPeer`, so it has to happen before the members are destroyed.
    MHD_stop_daemon(_daemon);
}

// Returns the port really bound, which matters when 0 was asked for; 0 means failure, including a
// second call while a daemon exists.
quint16 HttpServer::listen(const QHostAddress& address, quint16 port)
{
    if (_daemon || !_listener->listen(address, port)) {
        return 0;
    }
    // Whole seconds, rounded down: 2500 ms gives 2. 500 ms would give 0, which libmicrohttpd takes
    // as no timeout, hence the minimum of 1.
    const auto idleSeconds = unsigned(std::max(1, _limits.idleTimeoutMs / 1000));
    // With no listening socket and no thread of its own, the daemon gets its sockets from accept()
    // and works only when called, so the callbacks run on the calling thread and the shared maps
    // need no lock.
    _daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Callbacks::answer, this,
        // A connection's memory for its head and what it reads at a time: a longer head is refused (431).
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(_limits.maxHeadBytes),
        MHD_OPTION_CONNECTION_LIMIT, unsigned(_limits.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::requestStarted, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::requestEnded, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::connectionChanged, this,
        MHD_OPTION_END);
    const MHD_DaemonInfo* events = _daemon ? MHD_get_daemon_info(_daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    if (!events) {
        _listener->close();
        return 0;
    }
    // The epoll descriptor turns readable when any of the daemon's sockets has an event, so one
    // notifier serves all connections.
    _events = std::make_unique<QSocketNotifier>(events->epoll_fd, QSocketNotifier::Read);
    connect(_events.get(), &QSocketNotifier::activated, this, &HttpServer::run);
    return _listener->serverPort();
}

bool HttpServer::answer(HeldRequestId id, HttpResponse response)
{
    const auto found = _held.find(id);
    if (found == _held.end()) {
        // The id is unknown, was answered before, or its request has ended.
        return false;
    }
    MHD_Connection* connection = found->second;
    _held.erase(found);
    Connection* state = connectionOf(connection);
    if (!state || !state->exchange) {
        return false;
    }
    state->exchange->held = false;
    state->exchange->heldAnswer = std::move(response);
    MHD_resume_connection(connection);
    // A resume causes no socket event, so a run is scheduled here. If this happens inside run(),
    // that run sets `_due` again at its end, and the flag makes it choose 0.
    _resumed = true;
    _due.start(0);
    return true;
}

void HttpServer::hold(MHD_Connection* connection, Exchange& exchange)
{
    exchange.held = true;
    _held[exchange.id] = connection;
    // Bounded by the handler: no time limit of the connection's own runs while it waits.
    if (Connection* state = connectionOf(connection)) {
        state->phase = Connection::Phase::answering;
    }
    // From here the library leaves the connection alone, its own timeout included, until it is
    // resumed.
    MHD_suspend_connection(connection);
}

HttpServer::Connection* HttpServer::connectionOf(MHD_Connection* connection) const
{
    const auto found = _connections.find(connection);
    return found == _connections.end() ? nullptr : found->second.get();
}

// Owns the descriptor from here on: every path closes it or hands it to libmicrohttpd.
void HttpServer::accept(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(int(descriptor));
        return;
    }
    const QHostAddress peer(reinterpret_cast<sockaddr*>(&address));
    const auto fromPeer = _perPeer.find(peer.toString());
    const bool proxy = std::any_of(_limits.proxyPeers.begin(), _limits.proxyPeers.end(), [&peer](const QHostAddress& proxy) {
        return proxy.isEqual(peer, QHostAddress::TolerantConversion);
    });
    // The counts are of connections already open: with a limit of 20 per peer, the 21st is
    // refused.
    if (qsizetype(_connections.size()) >= _limits.maxConnections
        || (!proxy && fromPeer != _perPeer.end() && fromPeer->second >= _limits.maxConnectionsPerPeer)) {
        refuseAtOnce(int(descriptor));
        return;
    }
    // On failure libmicrohttpd has closed the descriptor.
    MHD_add_connection(_daemon, int(descriptor), reinterpret_cast<sockaddr*>(&address), length);
    _due.start(0);
}

// True also when the request was refused and the refusal queued; false only when queueing failed,
// which closes the connection.
bool HttpServer::takeHead(MHD_Connection* connection, Exchange& exchange, const char* method)
{
    HttpRequest& request = exchange.request;
    request.method = method;
    request.target = exchange.target;
    // Strict parsing turns a malformed target into an invalid URL, which framingFault() then
    // refuses.
    request.url = QUrl::fromEncoded(exchange.target, QUrl::StrictMode);
    // Every header is copied in order, duplicates included, as framingFault() counts them. The
    // lambda captures nothing, since it must convert to a C function pointer; the list travels as
    // the void pointer.
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* headers, MHD_ValueKind, const char* name, size_t nameSize, const char* value, size_t valueSize) {
            static_cast<decltype(HttpRequest::headers)*>(headers)->append(
                {QByteArray(name, qsizetype(nameSize)), QByteArray(value, qsizetype(valueSize))});
            return MHD_YES;
        },
        &request.headers);
    // Refusals at this stage close the connection, as the client may still be sending the body.
    if (const int fault = framingFault(request)) {
        return send(connection, exchange, refusal(fault, refusalCode(fault)), true);
    }
    HttpAdmission admission = _handler.admit(request);
    if (admission.refusal) {
        return send(connection, exchange, std::move(*admission.refusal), true);
    }
    const QByteArray length = request.header("content-length");
    // A length equal to the limit passes. A chunked body declares none, so takeBody() counts it as
    // it arrives.
    if (!length.isEmpty() && length.toLongLong() > admission.maxBodyBytes) {
        return send(connection, exchange, refusal(413, "payload_too_large"), true);
    }
    exchange.maxBodyBytes = admission.maxBodyBytes;
    exchange.receiver = std::move(admission.receiver);
    return true;
}

bool HttpServer::takeBody(Exchange& exchange, const char* data, size_t* size)
{
    // Taken before `*size` is set to 0, which tells the library that the whole piece was consumed;
    // bytes left over would be offered again.
    const auto piece = QByteArrayView(data, qsizetype(*size));
    *size = 0;
    if (exchange.answered) {
        return true;
    }
    // Counted before storing: with a limit of 100, pieces of 60 and 50 make 110, and the second is
    // not kept.
    exchange.received += piece.size();
    if (exchange.received > exchange.maxBodyBytes) {
        // A chunked body past its limit: this library cannot answer before the body ended.
        return false;
    }
    if (exchange.receiver) {
        // The view points into the library's buffer and holds for this call only, so a receiver
        // must copy what it wants to keep.
        exchange.receiver->take(piece);
    } else {
        exchange.request.body.append(piece);
    }
    return true;
}

bool HttpServer::send(MHD_Connection* connection, Exchange& exchange, HttpResponse response, bool close)
{
    exchange.answered = true;
    // Leaving the receiving phase ends the request time limit, so a slow download is not cut by
    // cutOverdue().
    if (Connection* state = connectionOf(connection)) {
        state->phase = Connection::Phase::answering;
    }
    MHD_Response* out = nullptr;
    if (response.stream) {
        out = MHD_create_response_from_callback(uint64_t(response.streamSize), streamPieceBytes, &readStream,
                                                response.stream.get(), &freeStream);
        if (out) {
            // The response now owns the device and freeStream() deletes it. Had creation failed,
            // the unique_ptr would still do so.
            response.stream.release();
        }
    } else {
        // Copied, because `response` is destroyed on return while the library sends later.
        out = MHD_create_response_from_buffer(size_t(response.body.size()), response.body.data(),
                                              MHD_RESPMEM_MUST_COPY);
    }
    if (!out) {
        return false;
    }
    const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
    // The library refuses a value it cannot put in a header, such as one with a line break; the
    // generic type then takes its place.
    if (!bodiless && MHD_add_response_header(out, "Content-Type", response.contentType.constData()) != MHD_YES) {
        MHD_add_response_header(out, "Content-Type", "application/octet-stream");
    }
    if (close) {
        MHD_add_response_header(out, "Connection", "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), out);
    // Gives up this function's reference only. A queued response lives until it is sent; one that
    // failed to queue is freed here, with its stream.
    MHD_destroy_response(out);
    return queued == MHD_YES;
}

void HttpServer::run()
{
    // Cleared first, so that afterwards it tells only of resumes made during this run.
    _resumed = false;
    MHD_run(_daemon);
    MHD_UNSIGNED_LONG_LONG wait = 0;
    // `wait` is the time until the library needs another run: 5000 is cut to 1000, 0 runs again at
    // once, and with no timeout 1000 is used.
    const bool timed = MHD_get_timeout(_daemon, &wait) == MHD_YES;
    // A connection resumed while libmicrohttpd ran (a held request answered by another) is
    // taken up by its next run only, which its own timeout does not account for.
    _due.start(_resumed ? 0 : timed ? int(std::min<MHD_UNSIGNED_LONG_LONG>(wait, longestWaitMs)) : longestWaitMs);
}

void HttpServer::cutOverdue()
{
    const qint64 now = _clock.elapsed();
    bool cut = false;
    for (auto& [connection, state] : _connections) {
        // The answering phase, which includes held requests, gets 0, meaning no limit.
        const int limit = state->phase == Connection::Phase::waiting     ? _limits.idleTimeoutMs
                          : state->phase == Connection::Phase::receiving ? _limits.requestTimeoutMs
                                                                         : 0;
        // The check comes every 250 ms, so a limit of 10000 takes effect up to about 250 ms late.
        if (limit > 0 && !state->cut && now - state->phaseStartMs > limit && state->descriptor >= 0) {
            // libmicrohttpd closes a connection whose socket reads its end.
            ::shutdown(state->descriptor, SHUT_RDWR);
            // The entry stays in the map being walked, and the descriptor stays open, as the
            // library owns it; connectionChanged() erases the entry when the library closes the
            // connection.
            state->cut = true;
            cut = true;
        }
    }
    if (cut) {
        // Lets the library notice the closed sockets at once, so their slots come free.
        _due.start(0);
    }
}

}  // namespace zembra::backend
