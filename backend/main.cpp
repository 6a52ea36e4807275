#include "backend/backend_config.h"
#include "backend/backend_server.h"
#include "backend/backend_state.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    // A file-size limit then fails the write (and the request) instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Zembra cloud backend.\n\n")
                                     + zembra::backend::BackendConfig::documentation());
    parser.addHelpOption();
    QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: pick a free one)."),
                            QStringLiteral("port"), QStringLiteral("8790"));
    QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address to bind (default 127.0.0.1)."),
                            QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    QCommandLineOption config(QStringLiteral("config"), QStringLiteral("Configuration file (JSON, see above)."),
                              QStringLiteral("file"));
    QCommandLineOption state(QStringLiteral("state"),
                             QStringLiteral("State kept across restarts, an SQLite database (optional; in memory "
                                            "without it; \"x.json\" keeps it in \"x.db\", see above)."),
                             QStringLiteral("file"));
    const zembra::backend::HttpLimits defaults;
    QCommandLineOption maxConnections(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once, in all (default %1; further ones are answered 503 and closed at "
                       "once, so that they hold no place).")
            .arg(defaults.maxConnections),
        QStringLiteral("count"), QString::number(defaults.maxConnections));
    QCommandLineOption maxPeerConnections(
        QStringLiteral("max-peer-connections"),
        QStringLiteral("Connections open at once from one address (default %1).").arg(defaults.maxConnectionsPerPeer),
        QStringLiteral("count"), QString::number(defaults.maxConnectionsPerPeer));
    QCommandLineOption idleTimeout(
        QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds a connection may go without a request, whatever else it sends, or send nothing "
                       "within one, before it is closed (default %1).")
            .arg(defaults.idleTimeoutMs / 1000),
        QStringLiteral("seconds"), QString::number(defaults.idleTimeoutMs / 1000));
    QCommandLineOption requestTimeout(
        QStringLiteral("request-timeout"),
        QStringLiteral("Seconds within which a request's head and body must arrive from its request line (default "
                       "%1; then the connection is closed).")
            .arg(defaults.requestTimeoutMs / 1000),
        QStringLiteral("seconds"), QString::number(defaults.requestTimeoutMs / 1000));
    const zembra::backend::HoldBounds holdDefaults;
    QCommandLineOption heartbeatHold(
        QStringLiteral("heartbeat-hold"),
        QStringLiteral("Seconds a waiting receiver's heartbeat may be held open until there is news for it (a "
                       "claim, a shutdown request, a rename, its chat), at most %1; 0 answers at once (default %2). "
                       "A held heartbeat counts as present; a receiver that stops beating is offline 60 s after its "
                       "last heartbeat arrived, held or not.")
            .arg(zembra::backend::HoldBounds::maxHeartbeatMs / 1000)
            .arg(holdDefaults.heartbeatMs / 1000),
        QStringLiteral("seconds"), QString::number(holdDefaults.heartbeatMs / 1000));
    QCommandLineOption signalHold(
        QStringLiteral("signal-hold"),
        QStringLiteral("Seconds a signal pull with nothing new may be held open until the other side pushes or "
                       "the session ends, at most %1; 0 answers at once (default %2).")
            .arg(zembra::backend::HoldBounds::maxSignalsMs / 1000)
            .arg(holdDefaults.signalsMs / 1000),
        QStringLiteral("seconds"), QString::number(holdDefaults.signalsMs / 1000));
    QCommandLineOption trustedProxy(
        QStringLiteral("trusted-proxy"),
        QStringLiteral("Address of a reverse proxy in front of the backend (repeatable). Its requests count as "
                       "coming from the last hop of their \"X-Forwarded-For\" header (or, without one, of "
                       "\"Forwarded\"), which the proxy must set itself; the headers of any other peer are ignored. "
                       "Connections per address then apply to the proxy's clients, not to the proxy."),
        QStringLiteral("address"));
    parser.addOptions({port, bind, config, state, maxConnections, maxPeerConnections, idleTimeout, requestTimeout,
                       heartbeatHold, signalHold, trustedProxy});
    parser.process(application);

    if (!parser.isSet(config)) {
        std::fprintf(stderr, "--config FILE is required (see --help)\n");
        return 2;
    }
    bool portValid = false;
    const uint portNumber = parser.value(port).toUInt(&portValid);
    const QHostAddress address(parser.value(bind));
    if (!portValid || portNumber > 65535 || address.isNull()) {
        std::fprintf(stderr, "invalid --port or --bind\n");
        return 2;
    }
    // A positive whole number of at most a day's seconds or a million connections.
    auto positive = [&parser](const QCommandLineOption& option) {
        bool valid = false;
        const int value = parser.value(option).toInt(&valid);
        return valid && value > 0 && value <= 1'000'000 ? value : 0;
    };
    QList<QHostAddress> proxies;
    for (const QString& text : parser.values(trustedProxy)) {
        const QHostAddress proxy(text);
        if (proxy.isNull()) {
            std::fprintf(stderr, "invalid --trusted-proxy %s\n", qPrintable(text));
            return 2;
        }
        proxies.append(proxy);
    }
    const zembra::backend::HttpLimits limits{.maxHeadBytes = defaults.maxHeadBytes,
                                             .idleTimeoutMs = std::min(positive(idleTimeout), 86400) * 1000,
                                             .requestTimeoutMs = std::min(positive(requestTimeout), 86400) * 1000,
                                             .maxConnections = positive(maxConnections),
                                             .maxConnectionsPerPeer = positive(maxPeerConnections),
                                             .proxyPeers = proxies};
    if (limits.idleTimeoutMs <= 0 || limits.requestTimeoutMs <= 0 || limits.maxConnections <= 0
        || limits.maxConnectionsPerPeer <= 0) {
        std::fprintf(stderr, "invalid connection limit (see --help)\n");
        return 2;
    }

    // Whole or decimal seconds within [0, max]; -1 when not.
    auto holdMs = [&parser](const QCommandLineOption& option, int maxMs) {
        bool valid = false;
        const double seconds = parser.value(option).toDouble(&valid);
        return valid && seconds >= 0 && seconds * 1000 <= maxMs ? int(seconds * 1000) : -1;
    };
    const zembra::backend::HoldBounds holds{
        .heartbeatMs = holdMs(heartbeatHold, zembra::backend::HoldBounds::maxHeartbeatMs),
        .signalsMs = holdMs(signalHold, zembra::backend::HoldBounds::maxSignalsMs)};
    if (holds.heartbeatMs < 0 || holds.signalsMs < 0) {
        std::fprintf(stderr, "invalid --heartbeat-hold or --signal-hold (see --help)\n");
        return 2;
    }

    try {
        zembra::backend::BackendState backendState(zembra::backend::BackendConfig::load(parser.value(config)),
                                                   parser.value(state));
        backendState.load();
        zembra::backend::BackendServer server(backendState, limits, holds, zembra::backend::ClientAddress(proxies));
        const quint16 bound = server.start(address, quint16(portNumber));
        if (bound == 0) {
            std::fprintf(stderr, "cannot listen on %s:%u\n", qPrintable(address.toString()), portNumber);
            return 1;
        }
        std::printf("listening on %s:%u\n", qPrintable(address.toString()), unsigned(bound));
        std::fflush(stdout);
        return QCoreApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
