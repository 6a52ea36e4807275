/*
 * Serves HTTP on the loopback address with answers chosen by a test's script. Each connection's
 * bytes gather in _buffers until a whole request is there; _onReadable() then parses and records
 * it, asks the script for a response and passes that to _answer(), at once or after a delay. A
 * response can also stall, misstate its length or trickle out byte by byte, and every completed
 * answer closes its connection.
 */
#include "tests/support/scripted_http_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QPointer>
#include <QTimer>

namespace zembra::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Script script, quint16 port) : _script(std::move(script))
{
    _server.listen(QHostAddress::LocalHost, port);
    connect(&_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::_onConnection);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // keys() returns a copy, which matters because abort() can emit disconnected, whose handler
    // removes the entry from _buffers.
    for (auto* socket : _buffers.keys()) {
        socket->abort();
    }
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ScriptedHttpServer::_onConnection()
{
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        _buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void ScriptedHttpServer::_onReadable(QTcpSocket* socket)
{
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank-line separator. With headerEnd at 50 and a length of 10, 64 bytes are
    // needed; until then the buffer is kept and parsed afresh on the next read.
    if (buffer.size() < headerEnd + 4 + length) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    // Recorded before the script runs, so stalled requests are listed too.
    _requests.push_back(request);

    const Response response = _script ? _script(request) : Response{};
    if (response.stall) {
        return;
    }
    if (response.delay.count() > 0) {
        // The client may hang up during the delay, which deletes the socket; the guard then turns
        // null and no answer is written.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response.delay, this, [this, guard, response] {
            if (guard) {
                _answer(guard, response);
            }
        });
        return;
    }
    _answer(socket, response);
}

void ScriptedHttpServer::_answer(QTcpSocket* socket, const Response& response)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // Without a length, the client can tell the end of the body only by the connection closing.
    if (!response.unannounced) {
        out += "Content-Length: " + QByteArray::number(response.declaredLength.value_or(response.body.size())) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (response.dribbleEvery.count() == 0) {
        socket->write(out + response.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(out);
    // Owned by the socket, so it stops when the socket is deleted.
    auto* timer = new QTimer(socket);
    // Writes one byte per tick and closes on the tick after the last: 3 bytes at 100 ms go out at
    // 100, 200 and 300 ms, and the close follows at 400.
    connect(timer, &QTimer::timeout, socket, [socket, timer, body = response.body, sent = qsizetype(0)]() mutable {
        if (sent == body.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(body.mid(sent++, 1));
    });
    timer->start(response.dribbleEvery);
}

}  // namespace zembra::test
