/*
 * Plays a line-based JSON service over TCP, with a responder chosen by the test. Incoming bytes
 * are collected until a newline completes a request, which is recorded and then passed to the
 * responder. Replies go to the newest connection, and older connections are ignored.
 */
#include "tests/support/fake_link_service.h"

#include <QHostAddress>
#include <QPointer>
#include <QTimer>

namespace zembra::test {

FakeLinkService::FakeLinkService()
{
    _responder = [](FakeLinkService& service, const Json&) { service.reply(QStringLiteral("Ok")); };
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            ++_connectionCount;
            _current = socket;
            // Half a line left by the previous connection must not become the beginning of this
            // one's first request.
            _buffer.clear();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { _onReadable(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                // An older socket may close after a newer one has arrived; it must not clear the
                // newer one.
                if (_current == socket) {
                    _current = nullptr;
                }
                socket->deleteLater();
            });
        }
    });
}

// The sockets are children of _server, which is the first member and so is destroyed last. Their
// handlers are cut off here because they would otherwise run after the buffer, responder and
// request list are gone.
FakeLinkService::~FakeLinkService()
{
    QObject::disconnect(&_server, nullptr, nullptr, nullptr);
    for (QTcpSocket* socket : _server.findChildren<QTcpSocket*>()) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
    }
}

bool FakeLinkService::listen(quint16 port)
{
    return _server.listen(QHostAddress(QHostAddress::LocalHost), port);
}

int FakeLinkService::port() const
{
    return _server.serverPort();
}

void FakeLinkService::send(const QByteArray& bytes)
{
    if (_current) {
        _current->write(bytes);
        _current->flush();
    }
}

void FakeLinkService::reply(const QString& status, const Json& data)
{
    send(line(Json{{"status", status.toStdString()}, {"data", data}}));
}

void FakeLinkService::replyLater(std::chrono::milliseconds delay, const QString& status, const Json& data)
{
    // The reply is tied to the connection that is current now, not when the timer fires. The
    // QPointer turns null once that socket is deleted.
    QPointer<QTcpSocket> socket = _current;
    const QByteArray bytes = line(Json{{"status", status.toStdString()}, {"data", data}});
    QTimer::singleShot(delay, &_server, [socket, bytes] {
        if (socket) {
            socket->write(bytes);
            socket->flush();
        }
    });
}

void FakeLinkService::closeConnection()
{
    if (_current) {
        _current->disconnectFromHost();
    }
}

QByteArray FakeLinkService::line(const Json& reply)
{
    return json::toBytes(reply) + '\n';
}

void FakeLinkService::_onReadable(QTcpSocket* socket)
{
    if (socket != _current) {
        socket->readAll();
        return;
    }
    _buffer += socket->readAll();
    qsizetype feed;
    // One read can hold several requests or part of one: "a\nb\nc" yields "a" and "b" and leaves
    // "c" for the next read.
    while ((feed = _buffer.indexOf('\n')) >= 0) {
        const QByteArray text = _buffer.left(feed);
        _buffer.remove(0, feed + 1);
        const Json request = json::parse(text);
        // Recorded first, so the responder already finds this request in requests().
        _requests.push_back(request);
        _responder(*this, request);
    }
}

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

}  // namespace zembra::test
