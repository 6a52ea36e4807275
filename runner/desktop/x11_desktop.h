#pragma once

#include "runner/desktop/desktop.h"

#include <QString>

namespace zembra {

// The desktop of an X11 session: XTest input, XRandR displays, XDG autostart, logind.
// `displayName` empty means $DISPLAY; when no X display can be opened, access is denied,
// there is no display and no event source.
Desktop createX11Desktop(const QString& displayName = {});

}  // namespace zembra
