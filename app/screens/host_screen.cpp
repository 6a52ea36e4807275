#include "app/screens/host_screen.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/theme/zembra_theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace zembra {

HostScreen::HostScreen(Options options, QWidget* parent) : QWidget(parent), _options(options)
{
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    auto* label = new QLabel(QStringLiteral("La schermata di ricezione dell'assistenza è in arrivo."));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    pageLayout->addWidget(label);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZembraThemeScope({.child = page}));
    ZembraDiagnostics::log(QStringLiteral("host-startup"), QStringLiteral("receiver screen shown"));
}

}  // namespace zembra
