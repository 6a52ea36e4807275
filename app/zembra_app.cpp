#include "app/zembra_app.h"

#include "app/screens/receiver/host_screen.h"
#include "app/theme/zembra_theme.h"

#include <QCoreApplication>
#include <QLocale>
#include <QVBoxLayout>

namespace zembra {

const QString ZembraApp::title = QStringLiteral("Zembra");

ZembraApp::ZembraApp(Options options, QWidget* parent) : QWidget(parent)
{
    QCoreApplication::setApplicationName(title);
    // The toolkit's own labels stay English (US); the system's texts are Italian.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _home = new HostScreen({.tenantCloudAccess = false, .logonMode = options.logonMode});
    // Adding the screen to the layout makes this widget its parent, and so its owner.
    layout->addWidget(_home);

    setAutoFillBackground(true);
    // The signal reports later changes only, so the current accent is applied once by hand.
    rebuild(ZembraTheme::accentNotifier().value());
    connect(&ZembraTheme::accentNotifier(), &AccentNotifier::valueChanged, this, &ZembraApp::rebuild);
}

void ZembraApp::rebuild(const QColor& accent)
{
    ZembraTheme::darkWithAccent(accent).applyTo(this);
}

}  // namespace zembra
