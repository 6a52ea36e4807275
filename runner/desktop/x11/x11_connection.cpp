#include "runner/desktop/x11/x11_connection.h"

#include "platform/x11/x11_error_log.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace zembra {

std::shared_ptr<X11Connection> X11Connection::open(const QString& name)
{
    X11ErrorLog::install();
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
    X11ErrorLog::forget(_display);
}

bool X11Connection::syncSucceeded()
{
    return X11ErrorLog::syncSucceeded(_display);
}

}  // namespace zembra
