#include "backend/backend_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Zembra cloud backend."));
    parser.addHelpOption();
    QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: pick a free one)."),
                            QStringLiteral("port"), QStringLiteral("8790"));
    QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address to bind (default 127.0.0.1)."),
                            QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({port, bind});
    parser.process(application);

    zembra::backend::BackendServer server;
    const quint16 bound = server.listen(QHostAddress(parser.value(bind)), parser.value(port).toUShort());
    if (bound == 0) {
        std::fprintf(stderr, "cannot listen on %s:%s\n", qPrintable(parser.value(bind)), qPrintable(parser.value(port)));
        return 1;
    }
    std::printf("listening on %s:%u\n", qPrintable(parser.value(bind)), unsigned(bound));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
