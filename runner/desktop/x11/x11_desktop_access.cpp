#include "runner/desktop/x11/x11_desktop_access.h"

#include "runner/desktop/x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zembra {

X11DesktopAccess::X11DesktopAccess(std::shared_ptr<X11Connection> connection) : _connection(std::move(connection)) {}

bool X11DesktopAccess::screenCapturePreflight()
{
    if (!_connection) {
        return false;
    }
    Display* display = _connection->display();
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return false;
    }
    XDestroyImage(image);
    return true;
}

bool X11DesktopAccess::eventPostingPreflight()
{
    return _connection && _connection->hasXTest();
}

}  // namespace zembra
