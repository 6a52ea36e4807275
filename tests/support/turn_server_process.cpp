#include "tests/support/turn_server_process.h"

#include <csignal>

#include "tests/support/run_task.h"

#include <QDateTime>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUuid>

namespace zembra::test {

quint16 freeLocalPort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0)) {
            continue;
        }
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort())) {
            return tcp.serverPort();
        }
    }
    return 0;
}

bool TurnServerProcess::start(TurnServerOptions options)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (program.isEmpty()) {
        _error = QStringLiteral("turnserver is not installed");
        return false;
    }
    _secret = options.secret.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : options.secret;
    _port = options.port ? options.port : freeLocalPort();
    const QString log = _directory.filePath(QStringLiteral("turn.log"));
    QStringList arguments{"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + QString::number(_port),
                          "--use-auth-secret", "--static-auth-secret=" + _secret, "--realm=zembra.test", "--fingerprint",
                          "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-multicast-peers",
                          "--pidfile=" + _directory.filePath(QStringLiteral("turn.pid")),
                          "--db=" + _directory.filePath(QStringLiteral("turn.db")), "--log-file=" + log, "--simple-log",
                          "--no-stdout-log", "--verbose"};
    if (!options.tlsCertificate.isEmpty() && !options.tlsKey.isEmpty()) {
        _tlsPort = freeLocalPort();
        arguments << "--tls-listening-port=" + QString::number(_tlsPort) << "--cert=" + options.tlsCertificate
                  << "--pkey=" + options.tlsKey << "--no-tlsv1" << "--no-tlsv1_1";
    } else {
        arguments << "--no-tls";
    }
    if (options.minRelayPort && options.maxRelayPort) {
        arguments << "--min-port=" + QString::number(options.minRelayPort) << "--max-port=" + QString::number(options.maxRelayPort);
    }
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    _process->start(program, arguments);
    if (!_process->waitForStarted(5000)) {
        _error = QStringLiteral("turnserver did not start");
        return false;
    }
    // Ready once it answers on its port: a TCP listener comes up with the UDP one.
    const bool ready = waitUntil(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, _port);
            return probe.waitForConnected(100);
        },
        std::chrono::seconds(10));
    if (!ready) {
        _error = QStringLiteral("turnserver did not listen: ") + QString::fromLocal8Bit(_process->readAll());
        return false;
    }
    return true;
}

void stopProcess(QProcess* process)
{
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
}

TurnServerProcess::~TurnServerProcess()
{
    stopProcess(_process.get());
}

void TurnServerProcess::pause(bool paused)
{
    if (_process && _process->processId() > 0) {
        ::kill(pid_t(_process->processId()), paused ? SIGSTOP : SIGCONT);
    }
}

RtcIceServer TurnServerProcess::iceServer(const QString& user) const
{
    const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString username = QString::number(expiry) + QLatin1Char(':') + user;
    const QByteArray credential =
        QMessageAuthenticationCode::hash(username.toUtf8(), _secret.toUtf8(), QCryptographicHash::Sha1).toBase64();
    return {.urls = {QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(_port)},
            .username = username,
            .credential = QString::fromLatin1(credential)};
}

QString TurnServerProcess::log() const
{
    QFile file(_directory.filePath(QStringLiteral("turn.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace zembra::test
