#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace zembra {

// The console's icons: the desktop theme's icon of that name when there is one, else a plain
// drawn symbol, so the console reads the same on a machine without an icon theme.
class ZembraIcons {
public:
    enum class Symbol {
        add, close, chip, supportAgent, computer, phone, refresh, more, arrowBack, arrowUp, arrowDown,
        callEnd, highQuality, monitorHeart, attach, download, fitScreen, monitor, share, stopShare, play,
        launch, chat, check
    };

    static QIcon icon(Symbol symbol, const QColor& color = Qt::black);
};

}  // namespace zembra
