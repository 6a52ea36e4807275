#pragma once

#include "backend/http_request.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

struct MHD_Daemon;
struct MHD_Connection;

namespace zembra::backend {

// What every connection is held to, whatever it sends.
struct HttpLimits {
    qsizetype maxHeadBytes = 16 * 1024;
    // A connection with no request in progress is closed after this, whatever bytes it sends
    // meanwhile; so is one that sends nothing for this long. Receivers beat every 15 to 20 s
    // over a kept-alive connection.
    int idleTimeoutMs = 30'000;
    // A request's head and body must arrive within this from its request line.
    int requestTimeoutMs = 60'000;
    int maxConnections = 512;
    int maxConnectionsPerPeer = 64;
    // Trusted reverse proxies carry many clients' connections: they are held to maxConnections
    // only (the proxy bounds each client's own).
    QList<QHostAddress> proxyPeers;
};

// Takes a request's body piece by piece as it arrives, so that no body is held whole, and answers
// once all of it has come. Destroyed without finish() when the body never ends.
class HttpBodyReceiver {
public:
    virtual ~HttpBodyReceiver() = default;
    virtual void take(QByteArrayView piece) = 0;
    virtual HttpResponse finish() = 0;
};

// What a route makes of a request once its head is read, before a byte of its body is taken:
// a refusal, answered at once (a client waiting for "100 Continue" is not told to go on), or the
// body it takes, at most `maxBodyBytes`, into the request's `body` or, when set, into `receiver`.
struct HttpAdmission {
    std::optional<HttpResponse> refusal;
    qsizetype maxBodyBytes = 0;
    std::unique_ptr<HttpBodyReceiver> receiver;
};

// Names a held request to HttpServer::answer(); never reused while the server lives.
using HeldRequestId = std::uint64_t;

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual HttpAdmission admit(const HttpRequest& head) = 0;
    // The answer to a request whose body went into `request.body`, or none to hold the request
    // until HttpServer::answer(`id`): a held request costs its connection and nothing else.
    virtual std::optional<HttpResponse> handle(const HttpRequest& request, HeldRequestId id) = 0;
};

// HTTP/1.1 with keep-alive over libmicrohttpd, run on the Qt event loop: requests are answered on
// this thread, one at a time per connection; a request the handler holds is suspended (it is not
// read or timed meanwhile) until it is answered. It bounds connections per peer and overall (a
// refused one is answered 503 and closed at once, holding nothing), heads and bodies, and the
// time a connection may stay without a request or take over one.
class HttpServer : public QObject {
    Q_OBJECT

public:
    HttpServer(HttpHandler& handler, HttpLimits limits, QObject* parent = nullptr);
    ~HttpServer() override;

    // Binds to `address`:`port` (0 picks a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);
    // Answers a held request; false when there is none of that id (answered already).
    bool answer(HeldRequestId id, HttpResponse response);

private:
    class Listener;
    struct Connection;
    struct Exchange;

    // libmicrohttpd's callbacks, which forward to the members below.
    struct Callbacks;

    void accept(qintptr descriptor);
    Connection* connectionOf(MHD_Connection* connection) const;
    // Each is true while the connection goes on; false closes it.
    bool takeHead(MHD_Connection* connection, Exchange& exchange, const char* method);
    bool takeBody(Exchange& exchange, const char* data, size_t* size);
    bool send(MHD_Connection* connection, Exchange& exchange, HttpResponse response, bool close);
    void hold(MHD_Connection* connection, Exchange& exchange);
    // Lets libmicrohttpd do what is due and asks it when to come back.
    void run();
    void cutOverdue();

    HttpHandler& _handler;
    HttpLimits _limits;
    std::unique_ptr<Listener> _listener;
    MHD_Daemon* _daemon = nullptr;
    std::unique_ptr<QSocketNotifier> _events;
    QTimer _due;
    QTimer _deadlines;
    QElapsedTimer _clock;
    std::map<MHD_Connection*, std::unique_ptr<Connection>> _connections;
    std::map<QString, int> _perPeer;
    HeldRequestId _lastRequestId = 0;
    std::map<HeldRequestId, MHD_Connection*> _held;
    bool _resumed = false;
};

}  // namespace zembra::backend
