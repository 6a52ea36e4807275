// Runs the start-up step that applies the saved accent, then prints the accent on stdout.
#include "app/main.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/theme/zembra_theme.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    zembra::test::runTask(zembra::applySavedAccent());
    zembra::ZembraDiagnostics::flush();
    std::printf("%s\n", qPrintable(zembra::ZembraTheme::accentNotifier().value().name(QColor::HexArgb)));
    return 0;
}
