/*
 * Sends requests to the local link service over one socket, one JSON line each way, and matches
 * replies to requests by order alone. Requests pass through a serial chain, so one at a time
 * connects if needed, writes its line and waits on _pendingReply, which the socket handlers
 * complete or fail. A failed exchange closes the socket, and the next request dials again once the
 * reconnect gap allows it. Accepted presses are recorded so that they can be released later.
 * Coroutines that use members after a wait first check a shared alive flag, because the client may
 * be gone by then.
 */
#include "app/services/link/zembra_link_client.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// A missing service must not be dialled on every request of a 60 Hz pointer stream.
constexpr auto kReconnectGap = 300ms;
// Loopback connects in microseconds; two seconds only covers a busy machine.
constexpr auto kConnectTimeout = 2s;
// Control commands (status, monitors, capture start and stop) answer at once on a healthy service.
constexpr auto kCommandTimeout = 2s;
// Input and frames wait far less than other commands, so a stalled service delays the
// pointer and the frame loop only briefly.
constexpr auto kInputTimeout = 250ms;
constexpr auto kFrameTimeout = 280ms;
// Bounds the service accepts for frame requests.
constexpr int kMinQuality = 40, kMaxQuality = 95;
constexpr int kMinDimension = 480, kMaxDimension = 3840;
constexpr int kMinChunkSize = 512, kMaxChunkSize = 20000;
constexpr int kMinChunks = 8, kMaxChunks = 400;
// Keeps one service error from flooding the diagnostic line.
constexpr qsizetype kMaxInputErrorLength = 240;
// Wheel deltas travel in logical pixels; the service counts in hundreds of them.
constexpr double kWheelScale = 100.0;

const QString kInputTag = QStringLiteral("native-input");

Json command(const char* name)
{
    return Json{{"command", name}};
}

Json command(const char* name, Json payload)
{
    return Json{{"command", name}, {"payload", std::move(payload)}};
}

// Built outside the coroutines: GCC 12 co_await temporaries.
Json startCaptureRequest(int monitor)
{
    return command("StartCapture", Json{{"monitor", monitor}});
}

Json frameChunksRequest(int quality, int maxDimension, int chunkSize, int maxChunks)
{
    return command("GetFrameChunksEx", Json{
                                           {"quality", quality},
                                           {"max_dimension", maxDimension},
                                           {"chunk_size", chunkSize},
                                           {"max_chunks", maxChunks},
                                       });
}

Json sendInputRequest(const Json& event)
{
    return command("SendInput", Json{{"event", event}});
}

QString status(const Json& reply)
{
    return json::text(reply, "status");
}

// The reply's "data" as an object; absent counts as empty, any other kind fails the call.
Json dataObject(const Json& reply)
{
    const Json* data = json::member(reply, "data");
    if (!data) {
        return Json::object();
    }
    if (!data->is_object()) {
        throw FormatError(QStringLiteral("\"data\" is not an object"));
    }
    return *data;
}

int readInt(const Json& object, std::string_view key)
{
    // The int32 limits keep the cast to int from losing bits. Without a value the result is 0, so
    // a status reply lacking "width" reports a width of 0.
    return int(json::truncatedInteger(object, key, INT32_MIN, INT32_MAX).value_or(0));
}

QString clickLine(int port, const QString& className, double x, double y, const Json& reply)
{
    const Json* data = json::member(reply, "data");
    const bool available = data && data->is_object();
    // Keeps two cases apart in the log: "unavailable" when the reply has no "data" object at all,
    // "null" when the object lacks just this field.
    auto value = [&](const char* key) {
        if (!available) {
            return QStringLiteral("unavailable");
        }
        const Json* found = json::member(*data, key);
        return found ? json::textForm(*found) : QStringLiteral("null");
    };
    return QStringLiteral("mouse click accepted port=%1 event=%2 requested=%3,%4")
               .arg(port)
               .arg(className)
               .arg(x, 0, 'f', 3)
               .arg(y, 0, 'f', 3) +
           QStringLiteral(" method=") + value("cursor_method") +
           QStringLiteral(" targetPixel=") + value("target_x") + QLatin1Char(',') + value("target_y") +
           QStringLiteral(" absolute=") + value("absolute_x") + QLatin1Char(',') + value("absolute_y") +
           QStringLiteral(" flags=") + value("input_flags") +
           QStringLiteral(" cursor=") + value("cursor_x") + QLatin1Char(',') + value("cursor_y") +
           QStringLiteral(" logicalCursor=") + value("logical_cursor_x") + QLatin1Char(',') +
           value("logical_cursor_y") +
           QStringLiteral(" screen=") + value("screen_width") + QLatin1Char('x') + value("screen_height") +
           QStringLiteral(" virtual=") + value("virtual_left") + QLatin1Char(',') + value("virtual_top") +
           QLatin1Char(' ') + value("virtual_width") + QLatin1Char('x') + value("virtual_height") +
           QStringLiteral(" capture=") + value("capture_left") + QLatin1Char(',') + value("capture_top") +
           QLatin1Char(' ') + value("capture_width") + QLatin1Char('x') + value("capture_height");
}

}  // namespace

QString ZembraLinkClient::_truncateInputError(const QString& text)
{
    if (text.size() <= kMaxInputErrorLength) {
        return text;
    }
    return text.left(kMaxInputErrorLength) + QStringLiteral("...");
}

QString ZembraLinkClient::_describeInputError(const Json* value)
{
    if (!value) {
        return QStringLiteral("unknown");
    }
    if (!value->is_object()) {
        return _truncateInputError(json::textForm(*value));
    }
    for (const char* key : {"message", "error", "code"}) {
        if (const Json* chosen = json::member(*value, key)) {
            return _truncateInputError(json::textForm(*chosen));
        }
    }
    // An object with none of the three keys is described by its field names, without their values:
    // {"b":1,"a":2} gives "fields=a,b".
    QStringList keys;
    for (const auto& item : value->items()) {
        keys.append(QString::fromStdString(item.key()));
    }
    keys.sort();
    return _truncateInputError(QStringLiteral("fields=") + keys.join(QLatin1Char(',')));
}

ZembraLinkClient::ZembraLinkClient(int port) : _port(port), _decoder(QStringDecoder::Utf8) {}

// The flag goes down first, so a coroutine that resumes later with its own copy of it leaves the
// members alone.
ZembraLinkClient::~ZembraLinkClient()
{
    *_alive = false;
    _closeSocket();
}

bool ZembraLinkClient::isConnected() const
{
    // Both parts are needed: after an error the flag is down while the socket object still exists
    // until it is closed.
    return _connected && _socket;
}

std::unique_ptr<ZembraLinkClient> ZembraLinkClient::createSiblingClient() const
{
    return std::make_unique<ZembraLinkClient>(_port);
}

QCoro::Task<bool> ZembraLinkClient::connect()
{
    if (isConnected()) {
        co_return true;
    }
    if (_connecting) {
        // Callers that arrive during an attempt share it instead of opening a second socket.
        Completer<bool> attempt = *_connecting;
        // Waits on the local copy, because the running attempt clears _connecting before it
        // completes.
        co_return co_await attempt;
    }
    const auto started = std::chrono::steady_clock::now();
    // The gap counts from the start of the failed attempt. One refused at once blocks new attempts
    // for about 300 ms, while one that used up its two seconds may be repeated immediately.
    if (_lastFailedConnect && started - *_lastFailedConnect < kReconnectGap) {
        co_return false;
    }
    Completer<bool> attempt;
    _connecting = attempt;
    auto alive = _alive;
    const bool opened = co_await _openConnection();
    // The client is gone, so only locals may be used; completing the attempt still releases the
    // callers that share it.
    if (!*alive) {
        attempt.complete(false);
        co_return false;
    }
    // Cleared before completing, so that a caller resumed by the result does not find a finished
    // attempt and wait on it.
    _connecting.reset();
    if (!opened) {
        _connected = false;
        _lastFailedConnect = started;
    }
    attempt.complete(opened);
    co_return opened;
}

QCoro::Task<bool> ZembraLinkClient::_openConnection()
{
    _closeSocket();
    // Read after _closeSocket, which raises the epoch itself. Any later difference therefore means
    // that something else closed the connection during the attempt.
    const quint64 epoch = _socketEpoch;
    auto alive = _alive;
    // Has no parent: this method deletes it if the attempt fails, otherwise _attach hands it to
    // the client and _closeSocket disposes of it.
    auto* socket = new QTcpSocket;
    Completer<void> opened;
    auto onConnected = QObject::connect(socket, &QTcpSocket::connected, socket,
                                        [opened]() mutable { opened.complete(); });
    auto onError = QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                                    [opened, socket](QAbstractSocket::SocketError) mutable {
                                        opened.fail(ZembraError(socket->errorString()));
                                    });
    opened.failAfter(kConnectTimeout);
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(_port));
    bool ok = true;
    // A refused connection and a time-out both arrive as exceptions, and the caller only needs to
    // know that the attempt failed.
    try {
        co_await opened;
    } catch (...) {
        ok = false;
    }
    // These two handlers serve the attempt alone; _attach installs those for the life of the
    // connection.
    QObject::disconnect(onConnected);
    QObject::disconnect(onError);
    // A disconnect during the attempt, or the client's end, wins over a late success.
    if (!*alive || !ok || epoch != _socketEpoch) {
        // The socket was never stored in _socket, so _closeSocket cannot reach it and it has to be
        // dropped here.
        socket->abort();
        socket->deleteLater();
        co_return false;
    }
    _attach(socket);
    co_return true;
}

// Makes a connected socket the current one. Decoder and buffer start empty, so half a character or
// half a line of an earlier connection cannot run into the first reply. The handlers capture the
// client itself and must not outlive it; _closeSocket cuts them off.
void ZembraLinkClient::_attach(QTcpSocket* socket)
{
    _socket = socket;
    _connected = true;
    _decoder.resetState();
    _lineBuffer.clear();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { _onReadyRead(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                     [this, socket](QAbstractSocket::SocketError) { _onError(socket->errorString()); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] { _onDone(); });
}

void ZembraLinkClient::_closeSocket()
{
    // Raised even when there is no socket, so that a connection attempt still under way notices
    // the close and gives up its socket.
    ++_socketEpoch;
    if (_socket) {
        QTcpSocket* socket = std::exchange(_socket, nullptr);
        // Must precede abort, which can emit disconnected and would re-enter through _onDone.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        // Deletion is deferred because this can run inside one of the socket's own signals, for
        // instance by way of _onDone.
        socket->deleteLater();
    }
    _connected = false;
    _lineBuffer.clear();
    _decoder.resetState();
}

// Leaves the records of pressed keys and buttons in place, so releasePressedInputs can still send
// the releases over a new connection.
QCoro::Task<void> ZembraLinkClient::disconnect()
{
    _closeSocket();
    co_return;
}

void ZembraLinkClient::_onReadyRead()
{
    if (!_socket) {
        return;
    }
    const QByteArray bytes = _socket->readAll();
    // The decoder keeps state between reads: a character split over two reads is held back until
    // its remaining bytes arrive.
    const QString text = _decoder.decode(bytes);
    if (_decoder.hasError()) {
        _onError(QStringLiteral("FormatException: malformed UTF-8 from the link service"));
        return;
    }
    _onData(text);
}

void ZembraLinkClient::_onData(const QString& text)
{
    _lineBuffer += text;
    const qsizetype lastFeed = _lineBuffer.lastIndexOf(QLatin1Char('\n'));
    // Only text up to the last line feed is split; the rest waits for more data. After "A\nB\nC"
    // the lines are A and B, and C stays in the buffer.
    const QStringList lines = lastFeed < 0 ? QStringList() : _lineBuffer.left(lastFeed).split(QLatin1Char('\n'));
    if (lastFeed >= 0) {
        _lineBuffer = _lineBuffer.mid(lastFeed + 1);
    }
    // The unfinished rest is measured too, otherwise a line that never ends would grow without
    // limit. A line of exactly maxLineLength still passes.
    const bool overlong = _lineBuffer.size() > maxLineLength
                          || std::any_of(lines.begin(), lines.end(),
                                         [](const QString& line) { return line.size() > maxLineLength; });
    if (overlong) {
        // The waiting request has to be failed before the close, because _closeSocket does not
        // touch _pendingReply.
        _onError(QStringLiteral("a line from the link service is longer than %1 characters").arg(maxLineLength));
        _closeSocket();
        return;
    }
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        // Blank lines are passed over so that they do not use up the waiting request; trimming
        // also removes the carriage return of a CRLF ending.
        if (line.isEmpty()) {
            continue;
        }
        // Replies carry no id: the first line while a request waits is its reply, the rest is stale.
        if (_pendingReply) {
            // Taken out of the member before it is completed, so a second line in the same batch
            // finds no waiting request and is dropped.
            Completer<QString> reply = *std::exchange(_pendingReply, std::nullopt);
            reply.complete(line);
        }
    }
}

void ZembraLinkClient::_onError(const QString& error)
{
    if (_pendingReply) {
        Completer<QString> reply = *std::exchange(_pendingReply, std::nullopt);
        reply.fail(ZembraError(QStringLiteral("SocketException: ") + error));
    }
    // The socket object stays for now. The lowered flag is enough to make the next request
    // reconnect, and _openConnection closes whatever is left.
    _connected = false;
}

void ZembraLinkClient::_onDone()
{
    if (_pendingReply) {
        Completer<QString> reply = *std::exchange(_pendingReply, std::nullopt);
        reply.fail(ZembraError(QStringLiteral("SocketException: Connection closed")));
    }
    _closeSocket();
}

// Made outside the coroutine: GCC 12 co_await temporaries.
SerialChain::Job ZembraLinkClient::_commandJob(Json request, std::chrono::milliseconds timeout,
                                               std::shared_ptr<std::optional<Json>> result)
{
    // The alive flag travels beside the raw pointer, so the static _runQueued can test it before
    // it uses the client.
    return [this, alive = _alive, request = std::move(request), timeout, result] {
        return _runQueued(alive, this, request, timeout, result);
    };
}

// A request still queued when the client goes away ends without touching it.
QCoro::Task<void> ZembraLinkClient::_runQueued(std::shared_ptr<bool> alive, ZembraLinkClient* client, Json request,
                                               std::chrono::milliseconds timeout,
                                               std::shared_ptr<std::optional<Json>> result)
{
    if (!*alive) {
        co_return;
    }
    co_await client->_runCommand(std::move(request), timeout, std::move(result));
}

// Queues the request and yields the parsed reply, or nothing when the exchange failed. The result
// slot is shared with the job and stays empty unless _runCommand fills it, so it can be read even
// after the client is gone.
QCoro::Task<std::optional<Json>> ZembraLinkClient::_sendCommand(Json request, std::chrono::milliseconds timeout)
{
    auto result = std::make_shared<std::optional<Json>>();
    co_await _commandChain.enqueue(_commandJob(std::move(request), timeout, result));
    co_return *result;
}

// Performs one exchange. It relies on the chain running a single job at a time, since there is
// only one _pendingReply; calling it outside the chain could overwrite the completer of another
// request.
QCoro::Task<void> ZembraLinkClient::_runCommand(Json request, std::chrono::milliseconds timeout,
                                                std::shared_ptr<std::optional<Json>> result)
{
    auto alive = _alive;
    if (!isConnected()) {
        const bool connected = co_await connect();
        // A shared attempt resumes a turn later; its socket may be gone by then.
        if (!*alive || !connected || !isConnected()) {
            co_return;
        }
    }
    const quint64 epoch = _socketEpoch;
    Completer<QString> reply;
    // Set before the write, because _onData drops any line that arrives while no request is
    // waiting.
    _pendingReply = reply;
    // The clock starts here and not when the request was queued: an input event behind a stalled
    // frame request can wait 280 ms for that one and then 250 ms of its own.
    reply.failAfter(timeout, QStringLiteral("Response timeout"));
    try {
        const QByteArray line = json::toBytes(request) + '\n';
        // A partial write counts as a failure, since the service would be left with a broken line
        // that the next request would continue.
        if (_socket->write(line) != line.size()) {
            throw ZembraError(QStringLiteral("SocketException: ") + _socket->errorString());
        }
        _socket->flush();
        // Gives the reply line, or throws on a time-out, a socket error or a closed connection;
        // those all end in the common clean-up below.
        const QString text = co_await reply;
        if (!*alive) {
            co_return;
        }
        *result = json::parseObject(text.toUtf8());
        co_return;
    } catch (const std::exception&) {
    }
    if (!*alive) {
        co_return;
    }
    // Without this, a later line could be delivered to a request that has already ended.
    _pendingReply.reset();
    // Every failure, a time-out included, drops the connection: a reply that arrives late
    // must never be taken as the answer to the next request.
    if (epoch == _socketEpoch) {
        // Done only while the epoch is unchanged; otherwise the socket of this request is already
        // closed and a newer one must not be hit.
        _closeSocket();
    }
}

QCoro::Task<std::optional<QString>> ZembraLinkClient::ping()
{
    const auto reply = co_await _sendCommand(command("Ping"), kCommandTimeout);
    if (!reply || status(*reply) != QStringLiteral("Pong")) {
        co_return std::nullopt;
    }
    // A "data" of the wrong kind throws FormatError out of the task, unlike a failed exchange,
    // which yields no value.
    const Json data = dataObject(*reply);
    const Json* version = json::member(data, "version");
    if (!version) {
        co_return std::nullopt;
    }
    co_return json::textForm(*version);
}

QCoro::Task<std::optional<LinkServiceStatus>> ZembraLinkClient::getStatus()
{
    const auto reply = co_await _sendCommand(command("Status"), kCommandTimeout);
    if (!reply || status(*reply) != QStringLiteral("Status")) {
        co_return std::nullopt;
    }
    const Json data = dataObject(*reply);
    co_return LinkServiceStatus{
        .capturing = json::boolean(data, "capturing").value_or(false),
        .width = readInt(data, "width"),
        .height = readInt(data, "height"),
        .elevated = json::boolean(data, "elevated").value_or(false),
    };
}

QCoro::Task<std::vector<ScreenMonitor>> ZembraLinkClient::listMonitors()
{
    const auto reply = co_await _sendCommand(command("ListMonitors"), kCommandTimeout);
    // An empty list stands both for a failed request and for a service that reports no monitors;
    // callers cannot tell them apart.
    std::vector<ScreenMonitor> monitors;
    if (!reply || status(*reply) != QStringLiteral("Ok")) {
        co_return monitors;
    }
    const Json* data = json::member(*reply, "data");
    const Json* list = data ? json::member(*data, "monitors") : nullptr;
    if (!list || !list->is_array()) {
        co_return monitors;
    }
    for (const Json& entry : *list) {
        if (entry.is_object()) {
            monitors.push_back(ScreenMonitor::fromJson(entry));
        }
    }
    co_return monitors;
}

QCoro::Task<bool> ZembraLinkClient::startCapture(LinkStartCaptureOptions options)
{
    const auto reply = co_await _sendCommand(startCaptureRequest(options.monitor),
                                             kCommandTimeout);
    co_return reply && status(*reply) == QStringLiteral("Ok");
}

QCoro::Task<bool> ZembraLinkClient::stopCapture()
{
    const auto reply = co_await _sendCommand(command("StopCapture"), kCommandTimeout);
    co_return reply && status(*reply) == QStringLiteral("Ok");
}

QCoro::Task<std::optional<CapturedFrameChunks>> ZembraLinkClient::getFrameChunks(int chunkSize, int quality,
                                                                                  int maxDimension,
                                                                                  LinkFrameChunkOptions options)
{
    // Settings out of range are moved to the nearest limit instead of being refused: quality 30
    // goes out as 40 and a dimension of 5000 as 3840.
    const Json request = frameChunksRequest(
        std::clamp(quality, kMinQuality, kMaxQuality), std::clamp(maxDimension, kMinDimension, kMaxDimension),
        std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize), std::clamp(options.maxChunks, kMinChunks, kMaxChunks));
    const auto reply = co_await _sendCommand(request, kFrameTimeout);
    if (!reply || status(*reply) != QStringLiteral("FrameChunks")) {
        co_return std::nullopt;
    }
    const Json data = dataObject(*reply);
    CapturedFrameChunks frame{
        .frameId = json::string(data, "frame_id").value_or(QString()),
        .width = readInt(data, "width"),
        .height = readInt(data, "height"),
        .chunks = {},
    };
    json::number(data, "timestamp");
    const Json* chunks = json::member(data, "chunks");
    // A missing list means no frame, whereas an empty list still gives a frame, one without
    // chunks.
    if (!chunks || !chunks->is_array()) {
        co_return std::nullopt;
    }
    for (const Json& chunk : *chunks) {
        frame.chunks.append(json::textForm(chunk));
    }
    co_return frame;
}

QCoro::Task<bool> ZembraLinkClient::sendInput(const InputEvent& event)
{
    // Everything the event says is copied before the first wait: the caller's event may not outlive it.
    const InputEvent::Kind kind = event.kind();
    const QString className = event.className();
    Json eventJson = event.toJson();
    if (kind == InputEvent::Kind::mouseWheel) {
        // Callers pass logical pixels and the conversion happens only here, so a delta of 250 goes
        // out as 2.5. A caller that scaled beforehand would scroll a hundred times too little. The
        // cast relies on this kind being reported by MouseWheelEvent alone.
        eventJson = MouseWheelEvent(static_cast<const MouseWheelEvent&>(event).deltaY / kWheelScale).toJson();
    }
    auto alive = _alive;
    const auto reply = co_await _sendCommand(sendInputRequest(eventJson), kInputTimeout);
    if (!*alive) {
        co_return false;
    }
    if (!reply) {
        ZembraDiagnostics::log(kInputTag, QStringLiteral("SendInput timed out or disconnected port=%1 connected=%2")
                                              .arg(_port)
                                              .arg(isConnected() ? QStringLiteral("true") : QStringLiteral("false")));
        co_return false;
    }
    const QString replyStatus = status(*reply);
    if (replyStatus != QStringLiteral("Ok")) {
        const Json* data = json::member(*reply, "data");
        // The refusal is described from "data" if present, otherwise from "message".
        const Json* described = data ? data : json::member(*reply, "message");
        ZembraDiagnostics::log(kInputTag, QStringLiteral("SendInput rejected port=%1 status=%2 error=%3")
                                              .arg(_port)
                                              .arg(replyStatus, _describeInputError(described)));
        co_return false;
    }
    // The records change only after an "Ok". A refused or unanswered press is not recorded, and a
    // failed release stays recorded, so releasePressedInputs tries it again.
    switch (kind) {
    case InputEvent::Kind::keyDown: {
        const QString key = json::text(eventJson, "key");
        // Key repeat can report the same key down many times; it is kept once, so one release
        // clears it.
        if (std::find(_pressedKeys.begin(), _pressedKeys.end(), key) == _pressedKeys.end()) {
            _pressedKeys.push_back(key);
        }
        break;
    }
    case InputEvent::Kind::keyUp:
        std::erase(_pressedKeys, json::text(eventJson, "key"));
        break;
    case InputEvent::Kind::mouseDown:
    case InputEvent::Kind::mouseUp: {
        // Button and position come from the copied JSON, because `event` may no longer exist after
        // the wait.
        const int button = int(eventJson["button"].get<std::int64_t>());
        const double x = eventJson["x"].get<double>();
        const double y = eventJson["y"].get<double>();
        auto recorded = std::find_if(_pressedButtons.begin(), _pressedButtons.end(),
                                     [button](const auto& entry) { return entry.first == button; });
        if (kind == InputEvent::Kind::mouseDown) {
            // A repeated press keeps its place in the press order and takes the new position.
            if (recorded != _pressedButtons.end()) {
                recorded->second = QPointF(x, y);
            } else {
                _pressedButtons.emplace_back(button, QPointF(x, y));
            }
        } else if (recorded != _pressedButtons.end()) {
            _pressedButtons.erase(recorded);
        }
        ZembraDiagnostics::log(kInputTag, clickLine(_port, className, x, y, *reply));
        break;
    }
    default:
        break;
    }
    co_return true;
}

// The event lives in this coroutine's frame until sendInput has finished, which keeps the
// reference passed to it valid. sendMouseWheel and sendKey work the same way.
QCoro::Task<bool> ZembraLinkClient::sendMouseClick(int button, double x, double y, LinkMouseClickOptions options)
{
    // Named first: GCC 12 co_await temporaries.
    if (options.isDown) {
        const MouseDownEvent event(button, x, y);
        co_return co_await sendInput(event);
    }
    const MouseUpEvent event(button, x, y);
    co_return co_await sendInput(event);
}

QCoro::Task<bool> ZembraLinkClient::sendMouseWheel(double deltaY)
{
    const MouseWheelEvent event(deltaY);
    co_return co_await sendInput(event);
}

QCoro::Task<bool> ZembraLinkClient::sendKey(const QString& key, bool isDown)
{
    if (isDown) {
        const KeyDownEvent event(key);
        co_return co_await sendInput(event);
    }
    const KeyUpEvent event(key);
    co_return co_await sendInput(event);
}

// Sends a release for each recorded button, at its last recorded press position and in press
// order, and then for each recorded key. Refused releases do not stop the rest; only the end of
// the client does.
QCoro::Task<bool> ZembraLinkClient::releasePressedInputs()
{
    auto alive = _alive;
    bool allAccepted = true;
    // Loops over a copy, because every accepted release erases its entry from _pressedButtons and
    // would invalidate the iteration.
    const auto buttons = _pressedButtons;
    for (const auto& [button, position] : buttons) {
        const MouseUpEvent release(button, position.x(), position.y());
        // The call must stay on the left of &&: the other way round, the first refusal would keep
        // all later releases from being sent.
        allAccepted = co_await sendInput(release) && allAccepted;
        if (!*alive) {
            co_return false;
        }
    }
    // Copied only after the button loop, so keys recorded during those waits are released too.
    const auto keys = _pressedKeys;
    for (const QString& key : keys) {
        const KeyUpEvent release(key);
        allAccepted = co_await sendInput(release) && allAccepted;
        if (!*alive) {
            co_return false;
        }
    }
    // The records are tested as well, since a press accepted during the waits is still held even
    // if every release here went through.
    co_return allAccepted && _pressedButtons.empty() && _pressedKeys.empty();
}

QCoro::Task<std::optional<ElevatedExecutableLaunch>> ZembraLinkClient::launchElevatedExecutable(const QStringList&,
                                                                                                 const QString&)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<PowerShellExecution>> ZembraLinkClient::runPowerShell(const QString&)
{
    co_return std::nullopt;
}

}  // namespace zembra
