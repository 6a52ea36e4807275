/*
 * Wraps an asynchronous Qt socket in calls that wait, so a test can be written as a plain sequence
 * of steps. Incoming bytes gather in one buffer, filled on readyRead and once more after the waits
 * for an answer or a close. Nothing is removed from it, so a repeated wait for a status reports
 * the first answer again.
 */
#include "tests/backend/raw_http_connection.h"

#include "tests/support/run_task.h"

#include <QRegularExpression>
#include <sys/socket.h>

namespace zembra::test {

// Port 0 lets the system choose the local port. A failed bind or connect does not throw; isOpen is
// then false.
RawHttpConnection::RawHttpConnection(quint16 port, const QHostAddress& from)
{
    QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { take(); });
    if (_socket.bind(from, 0)) {
        _socket.connectToHost(QHostAddress::LocalHost, port);
        waitUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState
                                  || _socket.state() == QAbstractSocket::UnconnectedState; });
    }
}

void RawHttpConnection::take()
{
    _received += _socket.readAll();
}

bool RawHttpConnection::isOpen() const
{
    return _socket.state() == QAbstractSocket::ConnectedState;
}

bool RawHttpConnection::send(const QByteArray& bytes)
{
    if (!isOpen()) {
        return false;
    }
    _socket.write(bytes);
    // Zero means the system took the bytes, not that the backend read them.
    waitUntil([this] { return _socket.bytesToWrite() == 0 || !isOpen(); });
    return true;
}

bool RawHttpConnection::sendInPieces(const QList<QByteArray>& pieces)
{
    for (const QByteArray& piece : pieces) {
        if (!send(piece)) {
            return false;
        }
        spin(std::chrono::milliseconds(100));
    }
    return true;
}

void RawHttpConnection::closeWriting()
{
    // Bytes still in Qt's buffer could not be sent after the shutdown.
    _socket.flush();
    ::shutdown(int(_socket.socketDescriptor()), SHUT_WR);
}

bool RawHttpConnection::waitClosed(std::chrono::milliseconds limit)
{
    const bool closed = waitUntil([this] { return !isOpen(); }, limit);
    take();
    return closed;
}

int RawHttpConnection::waitForStatus(std::chrono::milliseconds limit)
{
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 (\\d{3}) "));
    static const QRegularExpression length(QStringLiteral("\\r\\ncontent-length: *(\\d+)\\r\\n"),
                                           QRegularExpression::CaseInsensitiveOption);
    auto complete = [this] {
        const qsizetype headEnd = _received.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return false;
        }
        // An answer without a length ("100 Continue") ends with its head.
        const auto match = length.match(QString::fromLatin1(_received.left(headEnd + 2)));
        // With the blank line at 60 and a length of 5, the answer is whole at 69 bytes.
        return _received.size() >= headEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
    };
    if (!waitUntil([&] { return complete() || !isOpen(); }, limit)) {
        return 0;
    }
    take();
    // The wait also ends on a close, perhaps in mid-answer.
    if (!complete()) {
        return 0;
    }
    const auto match = statusLine.match(QString::fromLatin1(_received));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

}  // namespace zembra::test
