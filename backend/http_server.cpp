#include "backend/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>

namespace zembra::backend {

namespace {

// What a connection buffers of unread input; the kernel holds back the rest.
constexpr qsizetype readChunkBytes = 64 * 1024;

// A client that does not read its answers stops being read once this much waits to go out.
constexpr qint64 maxPendingWriteBytes = 4 * 1024 * 1024;

// A streamed body goes out in pieces of this size, the next once the last has left.
constexpr qint64 streamPieceBytes = 256 * 1024;

// A closing connection whose peer does not take the last answer is dropped after this.
constexpr int closeGraceMs = 5000;

// Accepting fails while the process is out of descriptors; try again shortly instead of never.
constexpr int acceptRetryMs = 200;

// Descriptors kept free of connections, for the state file and the process itself.
constexpr int reservedDescriptors = 64;

const char* refusalCode(int status)
{
    switch (status) {
    case 413: return "payload_too_large";
    case 431: return "headers_too_large";
    case 501: return "not_implemented";
    case 505: return "http_version_not_supported";
    default: return "bad_request";
    }
}

int descriptorBound(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    // Refused connections are held briefly too, up to as many again as the open ones.
    const rlim_t usable = limit.rlim_cur > reservedDescriptors ? (limit.rlim_cur - reservedDescriptors) / 2 : 1;
    return int(std::max<rlim_t>(1, std::min<rlim_t>(rlim_t(wanted), usable)));
}

}  // namespace

HttpServer::HttpServer(HttpHandler& handler, HttpLimits limits, QObject* parent)
    : QObject(parent), _handler(handler), _limits(limits)
{
    _limits.maxConnections = descriptorBound(_limits.maxConnections);
    connect(&_listener, &QTcpServer::newConnection, this, &HttpServer::acceptPending);
    connect(&_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        _listener.pauseAccepting();
        QTimer::singleShot(acceptRetryMs, this, [this] { _listener.resumeAccepting(); });
    });
}

quint16 HttpServer::listen(const QHostAddress& address, quint16 port)
{
    return _listener.listen(address, port) ? _listener.serverPort() : 0;
}

void HttpServer::acceptPending()
{
    while (QTcpSocket* socket = _listener.nextPendingConnection()) {
        const QString peer = socket->peerAddress().toString();
        if (_open >= 2 * _limits.maxConnections) {
            // A flood: even a polite refusal would hold a descriptor for a while.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* connection = new HttpConnection(socket, _handler, _limits, this);
        int& fromPeer = _perPeer[peer];
        if (_open >= _limits.maxConnections || fromPeer >= _limits.maxConnectionsPerPeer) {
            // Counted until it is gone, so that refusals stay bounded too.
            connection->refuse(503, "too_many_connections");
        }
        ++_open;
        ++fromPeer;
        connect(connection, &HttpConnection::finished, this, [this, connection, peer] { closed(connection, peer); });
    }
}

void HttpServer::closed(HttpConnection* connection, const QString& peer)
{
    --_open;
    if (--_perPeer[peer] <= 0) {
        _perPeer.erase(peer);
    }
    connection->deleteLater();
}

QByteArray HttpServer::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

HttpConnection::HttpConnection(QTcpSocket* socket, HttpHandler& handler, const HttpLimits& limits, QObject* parent)
    : QObject(parent),
      _socket(socket),
      _handler(handler),
      _limits(limits),
      _reader(limits.maxHeadBytes),
      _maxBuffered(std::max(readChunkBytes, limits.maxHeadBytes + 4))
{
    _socket->setParent(this);
    _socket->setReadBufferSize(readChunkBytes);
    _idle.setSingleShot(true);
    _requestTimer.setSingleShot(true);
    _closeGrace.setSingleShot(true);
    connect(&_idle, &QTimer::timeout, this, &HttpConnection::timedOut);
    connect(&_requestTimer, &QTimer::timeout, this, &HttpConnection::timedOut);
    connect(&_closeGrace, &QTimer::timeout, _socket, &QTcpSocket::abort);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_closing) {
            shutDownWriting();
            return;
        }
        activity();
        if (_stream && !pump()) {
            return;
        }
        process();
    });
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::finish, Qt::QueuedConnection);
    _idle.start(_limits.idleTimeoutMs);
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        QTimer::singleShot(0, this, &HttpConnection::finish);
    }
    // Bytes may have arrived with the connection.
    QTimer::singleShot(0, this, &HttpConnection::readAvailable);
}

void HttpConnection::activity()
{
    if (!_closing) {
        _idle.start(_limits.idleTimeoutMs);
    }
}

void HttpConnection::readAvailable()
{
    if (_closing) {
        // What the client still sends after a refusal is dropped, see shutDownWriting().
        _socket->readAll();
        return;
    }
    process();
}

void HttpConnection::process()
{
    while (!_closing && !_stream && _socket->bytesToWrite() <= maxPendingWriteBytes) {
        if (_buffer.size() < _maxBuffered && _socket->bytesAvailable() > 0) {
            _buffer.append(_socket->read(_maxBuffered - _buffer.size()));
            activity();
        }
        if (_buffer.isEmpty() && !_reader.started()) {
            return;
        }
        const bool wasStarted = _reader.started();
        const HttpRequestReader::Step step = _reader.read(_buffer);
        if (!wasStarted && _reader.started()) {
            _requestTimer.start(_limits.requestTimeoutMs);
        }
        switch (step) {
        case HttpRequestReader::Step::needMore:
            if (_socket->bytesAvailable() == 0) {
                return;
            }
            break;
        case HttpRequestReader::Step::head: {
            const qsizetype limit = _handler.bodyLimit(_reader.request());
            _reader.setBodyLimit(limit);
            if (_reader.expectsContinue() && _reader.refusalStatus() == 0) {
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            break;
        }
        case HttpRequestReader::Step::refused:
            refuse(_reader.refusalStatus(), refusalCode(_reader.refusalStatus()));
            return;
        case HttpRequestReader::Step::complete: {
            _requestTimer.stop();
            HttpRequest request = _reader.takeRequest();
            request.peer = _socket->peerAddress();
            const bool keepAlive = request.keepAlive;
            write(_handler.handle(request), keepAlive);
            if (_stream) {
                return;
            }
            if (!keepAlive) {
                closeSoon();
                return;
            }
            break;
        }
        }
    }
}

void HttpConnection::write(HttpResponse response, bool keepAlive)
{
    // These answers have no body, and must not say they have one.
    const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
    const qint64 length = response.stream ? response.streamSize : response.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                      + HttpServer::reasonPhrase(response.status) + "\r\n";
    if (!bodiless) {
        head += "Content-Type: " + response.contentType + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n";
    }
    head += QByteArray("Connection: ") + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    _socket->write(head);
    activity();
    if (bodiless) {
        return;
    }
    if (!response.stream) {
        _socket->write(response.body);
        return;
    }
    _stream = std::move(response.stream);
    _streamLeft = length;
    _keepAliveAfterStream = keepAlive;
    pump();
}

bool HttpConnection::pump()
{
    while (_streamLeft > 0 && _socket->bytesToWrite() < streamPieceBytes) {
        const QByteArray piece = _stream->read(std::min(_streamLeft, streamPieceBytes));
        if (piece.isEmpty()) {
            // The file ended or failed early: the promised length cannot be kept, so the client
            // must see the connection end rather than a short body.
            _stream.reset();
            _socket->abort();
            return false;
        }
        _socket->write(piece);
        _streamLeft -= piece.size();
    }
    if (_streamLeft > 0) {
        return false;
    }
    _stream.reset();
    if (!_keepAliveAfterStream) {
        closeSoon();
        return false;
    }
    return true;
}

void HttpConnection::refuse(int status, const char* code)
{
    if (_closing) {
        return;
    }
    write({.status = status, .body = QByteArray(R"({"error":")") + code + "\"}"}, false);
    closeSoon();
}

void HttpConnection::timedOut()
{
    if (_reader.started()) {
        refuse(408, "request_timeout");
    } else {
        closeSoon();
    }
}

void HttpConnection::closeSoon()
{
    _closing = true;
    _idle.stop();
    _requestTimer.stop();
    _closeGrace.start(closeGraceMs);
    if (_socket->state() == QAbstractSocket::UnconnectedState) {
        QTimer::singleShot(0, this, &HttpConnection::finish);
        return;
    }
    shutDownWriting();
}

void HttpConnection::shutDownWriting()
{
    if (_writingShutDown || _socket->bytesToWrite() > 0) {
        return;
    }
    _writingShutDown = true;
    // Closing with unread input would reset the connection, and the client could lose the answer
    // (a 413 in the middle of its upload). Only the sending side is closed; the input is read and
    // dropped until the client closes too, or the grace time ends.
    ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    _socket->readAll();
}

void HttpConnection::finish()
{
    if (_finished) {
        return;
    }
    _finished = true;
    _closing = true;
    _idle.stop();
    _requestTimer.stop();
    _closeGrace.stop();
    Q_EMIT finished();
}

}  // namespace zembra::backend
