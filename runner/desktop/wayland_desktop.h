#pragma once

#include "runner/desktop/desktop.h"

#include <QDBusConnection>
#include <QString>

namespace zembra {

struct WaylandDesktopOptions {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Empty: the receiver's own file.
    QString restoreTokenPath{};
};

// The desktop of a Wayland session through the XDG desktop portal: one remote-desktop session
// (its dialog is the access request) for the screen, the displays and input; logind and XDG
// autostart as on X11.
Desktop createWaylandDesktop(WaylandDesktopOptions options = {});

// The portal's desktop when the session is Wayland and the portal answers, the X11 one otherwise.
Desktop createSessionDesktop();

}  // namespace zembra
