#include "app/zembra_console_app.h"

#include "app/screens/master/master_console.h"
#include "app/theme/zembra_theme.h"
#include "app/zembra_app.h"

#include <QCoreApplication>
#include <QLocale>
#include <QVBoxLayout>

namespace zembra {

const QString ZembraConsoleApp::windowTitle = QStringLiteral("Zembra - Fornisci assistenza");

ZembraConsoleApp::ZembraConsoleApp(QWidget* parent) : QWidget(parent)
{
    // One application name for both programs: they share the preferences (accent, installation id).
    QCoreApplication::setApplicationName(ZembraApp::title);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _home = new MasterConsole({});
    layout->addWidget(_home);

    setAutoFillBackground(true);
    rebuild(ZembraTheme::accentNotifier().value());
    connect(&ZembraTheme::accentNotifier(), &AccentNotifier::valueChanged, this, &ZembraConsoleApp::rebuild);
    _home->start();
}

void ZembraConsoleApp::rebuild(const QColor& accent)
{
    ZembraTheme::darkWithAccent(accent).applyTo(this);
}

}  // namespace zembra
