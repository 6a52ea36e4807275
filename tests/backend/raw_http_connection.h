#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <chrono>

namespace zembra::test {

// One TCP connection to the backend that sends exactly the bytes a test gives it (a slow,
// partial or oversized request) and records what comes back. `from` is the loopback address
// the connection comes from (127.0.0.2 counts as another peer than 127.0.0.1).
class RawHttpConnection {
public:
    explicit RawHttpConnection(quint16 port, const QHostAddress& from = QHostAddress::LocalHost);

    bool isOpen() const;
    // Writes and waits until the bytes left or the connection closed; false when it was closed before.
    bool send(const QByteArray& bytes);
    // Sends `bytes` with a pause after each piece, so that each arrives in segments of its own.
    bool sendInPieces(const QList<QByteArray>& pieces);
    // Ends the sending side only, as a client does that has nothing more to ask.
    void closeWriting();
    // Waits until the backend closed the connection.
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Waits for the first whole answer (head and Content-Length body); its status, 0 when none came.
    int waitForStatus(std::chrono::milliseconds limit = std::chrono::seconds(15));
    QByteArray received() const { return _received; }

private:
    void take();

    QTcpSocket _socket;
    QByteArray _received;
};

}  // namespace zembra::test
