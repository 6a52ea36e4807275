#pragma once

#include "platform/json/json_read.h"

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <functional>
#include <vector>

namespace zembra::test {

// A stand-in for the local link service on loopback: records every request line and lets the
// test decide what goes back, byte by byte if need be.
class FakeLinkService {
public:
    // Called for every request; reply with `send`, or not at all to let the client time out.
    using Responder = std::function<void(FakeLinkService& service, const Json& request)>;

    FakeLinkService();
    ~FakeLinkService();

    // Listens on 127.0.0.1; port 0 picks a free one.
    bool listen(quint16 port = 0);
    int port() const;

    void setResponder(Responder responder) { _responder = std::move(responder); }

    // Writes raw bytes to the newest connection in one write.
    void send(const QByteArray& bytes);
    // Writes one reply line {"status", "data"}.
    void reply(const QString& status, const Json& data = Json::object());
    // Replies on the newest connection after `delay`, if that connection is still open then.
    void replyLater(std::chrono::milliseconds delay, const QString& status, const Json& data = Json::object());
    void closeConnection();

    const std::vector<Json>& requests() const { return _requests; }
    int connectionCount() const { return _connectionCount; }

    static QByteArray line(const Json& reply);

private:
    void _onReadable(QTcpSocket* socket);

    QTcpServer _server;
    QTcpSocket* _current = nullptr;
    QByteArray _buffer;
    Responder _responder;
    std::vector<Json> _requests;
    int _connectionCount = 0;
};

// A port on 127.0.0.1 on which nothing listens (free at the moment of the call).
quint16 unusedLoopbackPort();

}  // namespace zembra::test
