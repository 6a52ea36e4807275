#include "backend/backend_config.h"
#include "backend/backend_server.h"
#include "backend/backend_state.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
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
                             QStringLiteral("State file kept across restarts (optional; in memory without it)."),
                             QStringLiteral("file"));
    parser.addOptions({port, bind, config, state});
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

    try {
        zembra::backend::BackendState backendState(zembra::backend::BackendConfig::load(parser.value(config)),
                                                   parser.value(state));
        backendState.load();
        zembra::backend::BackendServer server(backendState);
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
