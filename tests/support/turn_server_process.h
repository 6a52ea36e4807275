#pragma once

#include "platform/webrtc/rtc_types.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zembra::test {

struct TurnServerOptions {
    // Where it listens and relays from.
    QString address = QStringLiteral("127.0.0.1");
    // A free port when 0.
    quint16 port = 0;
    // The TURN REST shared secret (`static-auth-secret`); a fresh one when empty.
    QString secret;
    // The ports its relays take (`min-port`, `max-port`); coturn's own range when 0.
    quint16 minRelayPort = 0;
    quint16 maxRelayPort = 0;
    // With both, TURN over TLS too, on `tlsPort` (a free port when 0), showing this certificate: coturn
    // then runs on the repository's deploy/coturn/turnserver.conf, with only its addresses, ports,
    // secret, certificate and log the test's and loopback peers allowed.
    QString tlsCertificate;
    QString tlsKey;
    quint16 tlsPort = 0;
};

// A coturn of the test's own on its address (127.0.0.1) and port, with TURN REST (shared secret) credentials.
class TurnServerProcess {
public:
    // False (with `error()` set) when turnserver is missing or does not come up.
    bool start(TurnServerOptions options = {});
    ~TurnServerProcess();

    QString error() const { return _error; }
    quint16 port() const { return _port; }
    quint16 tlsPort() const { return _tlsPort; }
    // Stops (SIGSTOP) or resumes the server: its traffic is blocked meanwhile, its allocations kept.
    void pause(bool paused);
    // A server entry with time-limited credentials, as the backend hands them out.
    RtcIceServer iceServer(const QString& user = QStringLiteral("zembra-test")) const;
    // What the server logged so far (allocations, permissions, channel binds, usage).
    QString log() const;

private:
    // The deployment's configuration file made the test's; empty (with `_error` set) on failure.
    QString deployedConfiguration(const TurnServerOptions& options, const QString& log);

    std::unique_ptr<QProcess> _process;
    QTemporaryDir _directory;
    QString _secret;
    QString _error;
    quint16 _port = 0;
    quint16 _tlsPort = 0;
};

// A port nobody listens on right now (UDP and TCP), picked by the kernel.
quint16 freeLocalPort();

// Ends a server the test started, if it still runs: SIGTERM, then SIGKILL.
void stopProcess(QProcess* process);

}  // namespace zembra::test
