#include "engine/engine_host.h"

#include <QLabel>

// Entry of the app library, run by the engine once the window has started up.
extern "C" Q_DECL_EXPORT void zembra_app_main(zembra::EngineHost& host)
{
    auto* page = new QLabel(QStringLiteral("Zembra - Ricevi assistenza"));
    page->setTextFormat(Qt::PlainText);
    page->setAlignment(Qt::AlignCenter);
    host.setRootWidget(page);
}
