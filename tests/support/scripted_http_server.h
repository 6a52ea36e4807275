#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace zembra::test {

// A tiny HTTP/1.1 server on loopback that answers each request as a test script says:
// any status and raw body, or no answer at all (a stalled backend). Every request is recorded.
class ScriptedHttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
    };

    struct Response {
        int status = 200;
        QByteArray body{};
        QList<std::pair<QByteArray, QByteArray>> headers{};
        bool stall = false;  // keep the connection open and never answer
        // The answer goes out after this wait.
        std::chrono::milliseconds delay{0};
        // When set, the body goes out one byte per interval: a reply that never goes quiet but never ends soon.
        std::chrono::milliseconds dribbleEvery{0};
        // When set, the Content-Length sent instead of the body's: a reply cut short of what it declared.
        std::optional<qsizetype> declaredLength{};
        // No Content-Length: the body ends when the connection closes, so its size is known only then.
        bool unannounced = false;
    };

    using Script = std::function<Response(const Request&)>;

    // On a free port, or on `port` (0 when it is taken).
    explicit ScriptedHttpServer(Script script = {}, quint16 port = 0);
    ~ScriptedHttpServer() override;

    void setScript(Script script) { _script = std::move(script); }
    quint16 port() const { return _server.serverPort(); }
    QString baseUrl() const;
    const std::vector<Request>& requests() const { return _requests; }

private:
    void _onConnection();
    void _onReadable(QTcpSocket* socket);
    void _answer(QTcpSocket* socket, const Response& response);

    QTcpServer _server;
    Script _script;
    std::vector<Request> _requests;
    QMap<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace zembra::test
