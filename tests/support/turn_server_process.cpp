/*
 * Runs a coturn child process for tests and makes credentials it accepts. start() picks the secret
 * and ports, then launches turnserver either with plain command-line options or, when a TLS
 * certificate and key are given, on an adapted copy of the deployment configuration. It returns
 * true once a TCP connection to the listening port succeeds. iceServer() signs with the secret
 * start() stored, so it is useful only after that. The port picker and the process stopper here
 * also serve the TLS proxy helper.
 */
#include "tests/support/turn_server_process.h"

#include <csignal>

#include "tests/support/run_task.h"

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUuid>

namespace zembra::test {

// The kernel picks a TCP port, and the same number is then tried for UDP, because TURN listens on
// both. If TCP gets 40123 but UDP 40123 is taken, both sockets close and another round begins. On
// success they close on return, leaving the number for the server. After 20 failed rounds the
// result is 0.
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
    // Kept in a member because the server and iceServer() must use the same secret.
    _secret = options.secret.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : options.secret;
    _port = options.port ? options.port : freeLocalPort();
    const QString log = _directory.filePath(QStringLiteral("turn.log"));
    // "-n" makes turnserver ignore configuration files, so these options alone decide its
    // behaviour. "--simple-log" keeps the log's name exactly as given, which log() relies on to
    // find it.
    QStringList arguments{"-n", "--listening-ip=" + options.address, "--relay-ip=" + options.address,
                          "--listening-port=" + QString::number(_port),
                          "--use-auth-secret", "--static-auth-secret=" + _secret, "--realm=zembra.test", "--fingerprint",
                          "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-multicast-peers",
                          "--pidfile=" + _directory.filePath(QStringLiteral("turn.pid")),
                          "--db=" + _directory.filePath(QStringLiteral("turn.db")), "--log-file=" + log, "--simple-log",
                          "--no-stdout-log", "--verbose"};
    if (options.minRelayPort && options.maxRelayPort) {
        arguments << "--min-port=" + QString::number(options.minRelayPort) << "--max-port=" + QString::number(options.maxRelayPort);
    }
    if (!options.tlsCertificate.isEmpty() && !options.tlsKey.isEmpty()) {
        // Must be chosen before deployedConfiguration() runs, as that writes `_tlsPort` into the
        // file. Without TLS it stays 0.
        _tlsPort = options.tlsPort ? options.tlsPort : freeLocalPort();
        const QString configuration = deployedConfiguration(options, log);
        if (configuration.isEmpty()) {
            return false;
        }
        // Replaces the whole list, relay ports included; everything the server needs now has to
        // come from the configuration file.
        arguments = QStringList{QStringLiteral("-c"), configuration};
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
            probe.connectToHost(QHostAddress(options.address), _port);
            return probe.waitForConnected(100);
        },
        std::chrono::seconds(10));
    if (!ready) {
        _error = QStringLiteral("turnserver did not listen: ") + QString::fromLocal8Bit(_process->readAll());
        return false;
    }
    return true;
}

// Rewrites the shipped file line by line, then appends the test's own settings. Reads `_port`,
// `_tlsPort` and `_secret`, so start() sets them first.
QString TurnServerProcess::deployedConfiguration(const TurnServerOptions& options, const QString& log)
{
    QFile shipped(QStringLiteral(ZEMBRA_SOURCE_DIR "/deploy/coturn/turnserver.conf"));
    if (!shipped.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("no deploy/coturn/turnserver.conf");
        return {};
    }
    QMap<QByteArray, QByteArray> replaced{{"listening-port", QByteArray::number(_port)},
                                          {"tls-listening-port", QByteArray::number(_tlsPort)},
                                          {"static-auth-secret", _secret.toUtf8()},
                                          {"cert", options.tlsCertificate.toUtf8()},
                                          {"pkey", options.tlsKey.toUtf8()},
                                          {"log-file", log.toUtf8()}};
    if (options.minRelayPort && options.maxRelayPort) {
        replaced.insert("min-port", QByteArray::number(options.minRelayPort));
        replaced.insert("max-port", QByteArray::number(options.maxRelayPort));
    }
    QByteArray text;
    for (const QByteArray& line : shipped.readAll().split('\n')) {
        const QByteArray key = line.left(line.indexOf('='));
        // A line without '=' is copied unchanged, and so is a commented one, since "#cert" is not
        // the key "cert". With `_port` 40123, "listening-port=3478" becomes
        // "listening-port=40123". take() removes the key, so what remains in the map afterwards
        // was never found in the file.
        if (line.contains('=') && replaced.contains(key)) {
            text += key + '=' + replaced.take(key) + '\n';
        } else {
            text += line + '\n';
        }
    }
    // A leftover key means the deployment file no longer sets it, and the test fails rather than
    // run on a different setup. The message names the first one in key order.
    if (!replaced.isEmpty()) {
        _error = QStringLiteral("deploy/coturn/turnserver.conf no longer sets ") + QString::fromUtf8(replaced.firstKey());
        return {};
    }
    // The test's peers are on loopback or its own private addresses, which the deployment refuses.
    const QByteArray address = options.address.toUtf8();
    text += "listening-ip=" + address + "\nrelay-ip=" + address + "\nallow-loopback-peers\nallowed-peer-ip=" + address + "\n"
            "no-stdout-log\nverbose\npidfile="
            + _directory.filePath(QStringLiteral("turn.pid")).toUtf8() + "\nuserdb="
            + _directory.filePath(QStringLiteral("turn.db")).toUtf8() + '\n';
    const QString path = _directory.filePath(QStringLiteral("turnserver.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        _error = QStringLiteral("cannot write the configuration");
        return {};
    }
    return path;
}

// Accepts null and a process that has already ended. Blocks for up to three seconds after each
// signal.
void stopProcess(QProcess* process)
{
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        // A server paused with SIGSTOP does not act on SIGTERM until it is resumed, so this wait
        // runs out and SIGKILL, which works on stopped processes too, ends it.
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
}

TurnServerProcess::~TurnServerProcess()
{
    // The process must end before the members go, since `_directory` with its log and database is
    // destroyed ahead of `_process`.
    stopProcess(_process.get());
}

void TurnServerProcess::pause(bool paused)
{
    // The process id is 0 when nothing runs, and kill() with 0 would signal the test's own process
    // group.
    if (_process && _process->processId() > 0) {
        ::kill(pid_t(_process->processId()), paused ? SIGSTOP : SIGCONT);
    }
}

RtcIceServer TurnServerProcess::iceServer(const QString& user) const
{
    // Credentials last an hour. At 1700000000 the username is "1700003600:zembra-test" for the
    // default user, and the password is the Base64 of its HMAC-SHA1 keyed with the secret. The
    // server recomputes this from the username, so it needs no list of users.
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
