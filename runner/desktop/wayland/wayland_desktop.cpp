/*
 * Assembles the desktop services for a Wayland session and decides whether that set or the X11 one
 * is used. Displays, access and event source share one portal session object, so a grant or a
 * stream that one of them starts is what the others see. The session activity, clock, links and
 * login item come from the x11 folder and are built without it.
 */
#include "runner/desktop/wayland_desktop.h"

#include "runner/desktop/wayland/portal_event_source.h"
#include "runner/desktop/wayland/portal_session.h"
#include "runner/desktop/wayland/wayland_desktop_access.h"
#include "runner/desktop/wayland/wayland_display_info.h"
#include "runner/desktop/x11/logind_session_activity.h"
#include "runner/desktop/x11/qt_link_opener.h"
#include "runner/desktop/x11/steady_input_clock.h"
#include "runner/desktop/x11/xdg_login_item.h"
#include "runner/desktop/x11_desktop.h"

namespace zembra {

namespace {

bool waylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

}  // namespace

Desktop createWaylandDesktop(WaylandDesktopOptions options)
{
    auto session = std::make_shared<PortalSession>(PortalSession::Options{
        .bus = options.bus,
        .restoreToken = RestoreTokenFile(options.restoreTokenPath.isEmpty() ? RestoreTokenFile::defaultPath()
                                                                             : options.restoreTokenPath),
    });
    Desktop desktop;
    desktop.displays = std::make_unique<WaylandDisplayInfo>(session);
    desktop.access = std::make_unique<WaylandDesktopAccess>(session);
    desktop.eventSource = std::make_unique<PortalEventSource>(session);
    desktop.session = std::make_unique<LogindSessionActivity>();
    desktop.clock = std::make_unique<SteadyInputClock>();
    desktop.links = std::make_unique<QtLinkOpener>();
    desktop.loginItem = std::make_unique<XdgLoginItem>();
    return desktop;
}

Desktop createSessionDesktop()
{
    // The environment is tested first, so outside Wayland the portal is not queried at all.
    if (waylandSession() && PortalSession::available(QDBusConnection::sessionBus())) {
        return createWaylandDesktop();
    }
    return createX11Desktop();
}

}  // namespace zembra
