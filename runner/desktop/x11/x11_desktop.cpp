#include "runner/desktop/x11_desktop.h"

#include "runner/desktop/x11/logind_session_activity.h"
#include "runner/desktop/x11/qt_link_opener.h"
#include "runner/desktop/x11/steady_input_clock.h"
#include "runner/desktop/x11/x11_connection.h"
#include "runner/desktop/x11/x11_desktop_access.h"
#include "runner/desktop/x11/x11_display_info.h"
#include "runner/desktop/x11/x11_event_source.h"
#include "runner/desktop/x11/xdg_login_item.h"

namespace zembra {

Desktop createX11Desktop(const QString& displayName)
{
    std::shared_ptr<X11Connection> connection = X11Connection::open(displayName);
    Desktop desktop;
    desktop.displays = std::make_unique<X11DisplayInfo>(connection);
    desktop.access = std::make_unique<X11DesktopAccess>(connection);
    if (connection && connection->hasXTest()) {
        desktop.eventSource = std::make_unique<X11EventSource>(connection);
    }
    desktop.session = std::make_unique<LogindSessionActivity>();
    desktop.clock = std::make_unique<SteadyInputClock>();
    desktop.links = std::make_unique<QtLinkOpener>();
    desktop.loginItem = std::make_unique<XdgLoginItem>();
    return desktop;
}

}  // namespace zembra
