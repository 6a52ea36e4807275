#include "runner/desktop/x11/x11_connection.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace zembra {

namespace {

// Error replies per connection; Xlib calls the handler on the thread that reads the reply,
// which for every connection of this program is the main thread.
std::map<Display*, unsigned long>& errorCounts()
{
    static std::map<Display*, unsigned long> counts;
    return counts;
}

int recordError(Display* display, XErrorEvent*)
{
    ++errorCounts()[display];
    return 0;
}

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(const QString& name)
{
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(recordError); });
    QByteArray displayName = name.toLocal8Bit();
    Display* display = XOpenDisplay(name.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return nullptr;
    }
    return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : _display(display)
{
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    _hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    _hasRandr = XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor)
                && (major > 1 || (major == 1 && minor >= 3));
}

X11Connection::~X11Connection()
{
    XCloseDisplay(_display);
    errorCounts().erase(_display);
}

bool X11Connection::syncSucceeded()
{
    unsigned long before = errorCounts()[_display];
    XSync(_display, False);
    return errorCounts()[_display] == before;
}

}  // namespace zembra
