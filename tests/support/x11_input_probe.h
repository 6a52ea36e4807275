#pragma once

#include <QRect>
#include <QString>
#include <vector>

#include <X11/Xlib.h>

namespace zembra::test {

// A client of its own that covers the screen with a focused window and reports what reaches it.
class X11InputProbe {
public:
    X11InputProbe(const QString& display, int width, int height);
    ~X11InputProbe();
    X11InputProbe(const X11InputProbe&) = delete;
    X11InputProbe& operator=(const X11InputProbe&) = delete;

    bool ready() const { return _display != nullptr; }
    Display* display() const { return _display; }

    // The next `count` events of the given types, or fewer after the time limit.
    std::vector<XEvent> next(std::size_t count, std::vector<int> types, int limitMs = 5000);
    // What the keycode types now, asked from the server rather than a cached keymap.
    KeySym keysymOf(unsigned keycode);
    // Makes the first output primary and answers its bounds.
    QRect primaryBounds();

private:
    Display* _display = nullptr;
    Window _window = 0;
};

}  // namespace zembra::test
