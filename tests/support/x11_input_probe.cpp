/*
 * Opens its own X connection, covers the given area with a focused window and collects the input
 * events that arrive there. The constructor returns only when the window is mapped and the focus
 * request has been processed, so input sent afterwards finds it. When the display cannot be
 * opened, ready() is false and the other calls must not be used.
 */
#include "tests/support/x11_input_probe.h"

#include <QElapsedTimer>
#include <algorithm>
#include <poll.h>

#include <X11/extensions/Xrandr.h>

namespace zembra::test {

X11InputProbe::X11InputProbe(const QString& name, int width, int height)
{
    _display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!_display) {
        return;
    }
    XSetWindowAttributes attributes{};
    // Keeps a window manager from redirecting the map request, so the window appears at the
    // position and size asked for.
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                            StructureNotifyMask;
    _window = XCreateWindow(_display, DefaultRootWindow(_display), 0, 0, unsigned(width), unsigned(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(_display, _window);
    // X refuses the focus to a window that is not viewable, so the map has to be confirmed first.
    // StructureNotifyMask above is what makes MapNotify arrive.
    XEvent event;
    do {
        XWindowEvent(_display, _window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
    XSync(_display, False);
}

X11InputProbe::~X11InputProbe()
{
    if (_display) {
        XCloseDisplay(_display);
    }
}

std::vector<XEvent> X11InputProbe::next(std::size_t count, std::vector<int> types, int limitMs)
{
    std::vector<XEvent> events;
    QElapsedTimer clock;
    clock.start();
    while (events.size() < count && clock.elapsed() < limitMs) {
        // XNextEvent() blocks on an empty queue, so it is called only when something is pending.
        // The poll lasts at most 50 ms, after which the time limit is looked at again.
        if (XPending(_display) == 0) {
            pollfd connection{ConnectionNumber(_display), POLLIN, 0};
            poll(&connection, 1, std::min(50, limitMs));
            continue;
        }
        XEvent event;
        XNextEvent(_display, &event);
        // Events of other types are dropped for good: a later call does not see them.
        if (std::find(types.begin(), types.end(), event.type) != types.end()) {
            events.push_back(event);
        }
    }
    return events;
}

KeySym X11InputProbe::keysymOf(unsigned keycode)
{
    int perKeycode = 0;
    KeySym* symbols = XGetKeyboardMapping(_display, KeyCode(keycode), 1, &perKeycode);
    // Index 0 is the symbol without modifiers.
    KeySym symbol = symbols && perKeycode > 0 ? symbols[0] : NoSymbol;
    XFree(symbols);
    return symbol;
}

QRect X11InputProbe::primaryBounds()
{
    Window root = DefaultRootWindow(_display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(_display, root);
    QRect bounds;
    RROutput output = resources->noutput > 0 ? resources->outputs[0] : None;
    XRRSetOutputPrimary(_display, root, output);
    XRROutputInfo* info = XRRGetOutputInfo(_display, resources, output);
    // An output without a CRTC shows nothing, so the bounds stay null.
    if (info && info->crtc) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(_display, resources, info->crtc);
        bounds = QRect(crtc->x, crtc->y, int(crtc->width), int(crtc->height));
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeOutputInfo(info);
    XRRFreeScreenResources(resources);
    // Waits until the server has handled the new primary, so other clients see it once this
    // returns.
    XSync(_display, False);
    return bounds;
}

}  // namespace zembra::test
