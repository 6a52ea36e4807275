#include "engine/engine_host.h"
#include "runner/zembra_program.h"

// The technician's program: the receiver's engine and app library, started on the master console.
int main(int argc, char** argv)
{
    return zembra::runZembraProgram(argc, argv,
                                    {.appEntry = QString::fromLatin1(zembra::consoleEntrySymbol),
                                     .iconResource = QStringLiteral(":/zembra/ConsoleIcon.png"),
                                     .desktopFileName = QStringLiteral("zembra-console")});
}
