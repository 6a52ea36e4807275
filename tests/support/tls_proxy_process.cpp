/*
 * Runs nginx as a child process on an adapted copy of the deployment site. start() rewrites the
 * site's addresses, certificate paths and name, wraps it in a small main configuration, writes
 * both to a temporary folder and launches nginx there. It then polls the TLS port until a
 * connection succeeds or the process ends. Failures return false with the reason in `_error`, and
 * baseUrl() is meaningful once start() has chosen the name and port.
 */
#include "tests/support/tls_proxy_process.h"

#include "tests/support/run_task.h"
#include "tests/support/turn_server_process.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <unistd.h>

namespace zembra::test {

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // Comparing the count also catches a short write.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Replaces `from` in the site, which must hold it: a changed site fails the test, not the proxy.
bool replaceIn(QByteArray& site, const QByteArray& from, const QByteArray& to)
{
    if (!site.contains(from)) {
        return false;
    }
    site.replace(from, to);
    return true;
}

}  // namespace

bool TlsProxyProcess::start(const TlsProxyOptions& options)
{
    // With explicit folders the search skips PATH, which often lacks /usr/sbin for ordinary users.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/bin"});
    if (program.isEmpty()) {
        _error = QStringLiteral("nginx is not installed");
        return false;
    }
    QFile shipped(QStringLiteral(ZEMBRA_SOURCE_DIR "/deploy/nginx/zembra.conf"));
    if (!shipped.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("no deploy/nginx/zembra.conf");
        return false;
    }
    _serverName = options.serverName;
    _port = options.port ? options.port : freeLocalPort();
    // The site's plain HTTP listener moves to a free loopback port too, since binding port 80
    // usually needs privileges.
    const QByteArray plainPort = QByteArray::number(freeLocalPort());
    QByteArray site = shipped.readAll();
    const bool adapted =
        replaceIn(site, "server 127.0.0.1:8790;", "server 127.0.0.1:" + QByteArray::number(options.backendPort) + ";")
        && replaceIn(site, "listen 443 ssl;", "listen " + options.address.toUtf8() + ':' + QByteArray::number(_port) + " ssl;")
        && replaceIn(site, "listen [::]:443 ssl;", "") && replaceIn(site, "listen 80;", "listen 127.0.0.1:" + plainPort + ";")
        && replaceIn(site, "listen [::]:80;", "")
        && replaceIn(site, "/etc/letsencrypt/live/zembra.example.org/fullchain.pem", options.certificate.certificate.toUtf8())
        && replaceIn(site, "/etc/letsencrypt/live/zembra.example.org/privkey.pem", options.certificate.key.toUtf8())
        && replaceIn(site, "server_name zembra.example.org;", "server_name " + _serverName.toUtf8() + ";");
    if (!adapted) {
        _error = QStringLiteral("deploy/nginx/zembra.conf no longer has the lines the test adapts");
        return false;
    }
    const QString folder = _directory.path();
    const QByteArray here = folder.toUtf8();
    // "daemon off" keeps nginx in the foreground as the direct child, so QProcess sees its state
    // and can stop it. The pid, log and temporary paths all point into the test's folder, so nginx
    // needs no write access to its built-in locations.
    QByteArray main = "daemon off;\nworker_processes 1;\npid " + here + "/nginx.pid;\nerror_log " + here
                      + "/error.log info;\nevents { worker_connections 512; }\nhttp {\n  access_log " + here
                      + "/access.log;\n  client_body_temp_path " + here + "/body;\n  proxy_temp_path " + here
                      + "/proxy;\n  fastcgi_temp_path " + here + "/fastcgi;\n  uwsgi_temp_path " + here
                      + "/uwsgi;\n  scgi_temp_path " + here + "/scgi;\n  include " + here + "/zembra.conf;\n}\n";
    // As root its workers would run as nobody, who cannot use the test's folder.
    if (::geteuid() == 0) {
        main.prepend("user root root;\n");
    }
    if (!writeFile(folder + QStringLiteral("/zembra.conf"), site) || !writeFile(folder + QStringLiteral("/nginx.conf"), main)) {
        _error = QStringLiteral("cannot write the configuration");
        return false;
    }
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // "-e" names the error log before the configuration is read, so even a configuration error
    // lands in the file log() reads.
    _process->start(program, {QStringLiteral("-p"), folder, QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                              QStringLiteral("-c"), folder + QStringLiteral("/nginx.conf")});
    if (!_process->waitForStarted(5000)) {
        _error = QStringLiteral("nginx did not start");
        return false;
    }
    const bool ready = waitUntil(
        [&] {
            // An nginx that has already exited will never listen, so the wait ends at once; the
            // check after it tells this apart from success.
            if (_process->state() == QProcess::NotRunning) {
                return true;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(options.address), _port);
            return probe.waitForConnected(100);
        },
        std::chrono::seconds(10));
    if (!ready || _process->state() == QProcess::NotRunning) {
        // Joins the child's console output with its error log, as the cause may be in either.
        _error = QStringLiteral("nginx did not listen: ") + QString::fromLocal8Bit(_process->readAll()) + log();
        return false;
    }
    return true;
}

TlsProxyProcess::~TlsProxyProcess()
{
    // Has to happen in the destructor's body: members are destroyed afterwards, and `_directory`
    // goes before `_process`, so nginx would otherwise lose its folder while running.
    stopProcess(_process.get());
}

QString TlsProxyProcess::baseUrl() const
{
    // Uses the served name, not the listening address, so a client has to be able to resolve that
    // name to the address.
    return QStringLiteral("https://%1:%2").arg(_serverName).arg(_port);
}

QString TlsProxyProcess::log() const
{
    // Gives an empty string while there is no log file, for example before start().
    QFile file(_directory.filePath(QStringLiteral("error.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace zembra::test
