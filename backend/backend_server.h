#pragma once

#include <QHostAddress>
#include <QHttpServer>
#include <QObject>

namespace zembra::backend {

// The local stand-in for the cloud backend, on one loopback port.
class BackendServer : public QObject {
    Q_OBJECT

public:
    explicit BackendServer(QObject* parent = nullptr);

    // Binds to `address`:`port` (0 picks a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);

private:
    QHttpServer _http;
};

}  // namespace zembra::backend
