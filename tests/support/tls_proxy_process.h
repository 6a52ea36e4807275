#pragma once

#include "tests/support/test_certificates.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zembra::test {

struct TlsProxyOptions {
    // Where the backend listens on 127.0.0.1.
    quint16 backendPort = 0;
    // The certificate nginx shows, and the name it serves.
    CertificateFiles certificate;
    QString serverName = QStringLiteral("127.0.0.1");
    // Where it listens; a free port when 0.
    QString address = QStringLiteral("127.0.0.1");
    quint16 port = 0;
};

// nginx with the repository's deployment site (deploy/nginx/zembra.conf) in front of the backend:
// the same limits, headers and time-outs, with only its addresses, name and certificate those
// of the test.
class TlsProxyProcess {
public:
    // False (with `error()` set) when nginx is missing or does not come up.
    bool start(const TlsProxyOptions& options);
    ~TlsProxyProcess();

    QString error() const { return _error; }
    quint16 port() const { return _port; }
    // "https://<server name>:<port>"
    QString baseUrl() const;
    QString log() const;

private:
    std::unique_ptr<QProcess> _process;
    QTemporaryDir _directory;
    QString _serverName;
    QString _error;
    quint16 _port = 0;
};

}  // namespace zembra::test
