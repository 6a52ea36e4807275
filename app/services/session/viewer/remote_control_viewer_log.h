#pragma once

// The viewer's diagnostic tags and how its lines write flags.

#include <QString>

namespace zembra::viewer_log {

inline const QString kTagReverse = QStringLiteral("reverse-master");
inline const QString kTagReconnect = QStringLiteral("reconnect-viewer");
inline const QString kTagVideo = QStringLiteral("desktop-video");

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace zembra::viewer_log
