#pragma once

#include "backend/http_request.h"
#include "backend/http_request_reader.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <map>

namespace zembra::backend {

// What every connection is held to, whatever it sends.
struct HttpLimits {
    qsizetype maxHeadBytes = 16 * 1024;
    // No byte in either direction for this long closes the connection (a request in progress
    // is answered 408 first). Receivers beat every 15 to 20 s over a kept-alive connection.
    int idleTimeoutMs = 30'000;
    // A request's head and body must arrive within this from its first byte.
    int requestTimeoutMs = 60'000;
    int maxConnections = 512;
    int maxConnectionsPerPeer = 64;
};

// Answers requests. bodyLimit() is asked once a head is read, before any body byte is taken.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual qsizetype bodyLimit(const HttpRequest& head) const = 0;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
};

class HttpConnection;

// A plain HTTP/1.1 server with keep-alive that bounds what each connection may hold: connections
// per peer and overall, the head and body sizes, and the time a connection may stay silent or
// take over one request. Requests are answered one at a time, in order, on the Qt event loop.
class HttpServer : public QObject {
    Q_OBJECT

public:
    HttpServer(HttpHandler& handler, HttpLimits limits, QObject* parent = nullptr);

    // Binds to `address`:`port` (0 picks a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);

    static QByteArray reasonPhrase(int status);

private:
    void acceptPending();
    void closed(HttpConnection* connection, const QString& peer);

    HttpHandler& _handler;
    HttpLimits _limits;
    QTcpServer _listener;
    int _open = 0;
    std::map<QString, int> _perPeer;
};

// One client connection: reads requests within the limits, hands them to the handler and writes
// the answers back.
class HttpConnection : public QObject {
    Q_OBJECT

public:
    HttpConnection(QTcpSocket* socket, HttpHandler& handler, const HttpLimits& limits, QObject* parent);

    // Answers `status` with {"error": code} and closes once it is written.
    void refuse(int status, const char* code);

Q_SIGNALS:
    void finished();

private:
    void readAvailable();
    void process();
    void write(HttpResponse response, bool keepAlive);
    // Sends more of the streamed body while little waits to go out; true once it is all sent.
    bool pump();
    void timedOut();
    void closeSoon();
    void shutDownWriting();
    void activity();
    void finish();

    QTcpSocket* _socket;
    HttpHandler& _handler;
    const HttpLimits& _limits;
    HttpRequestReader _reader;
    qsizetype _maxBuffered;
    QByteArray _buffer;
    QTimer _idle;
    QTimer _requestTimer;
    QTimer _closeGrace;
    bool _closing = false;
    bool _finished = false;
    bool _writingShutDown = false;
    std::unique_ptr<QIODevice> _stream;
    qint64 _streamLeft = 0;
    bool _keepAliveAfterStream = true;
};

}  // namespace zembra::backend
