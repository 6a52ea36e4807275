#pragma once

#include <QString>
#include <memory>

struct _XDisplay;

namespace zembra {

// The program's own Xlib connection for posting input and reading display facts. Its errors are
// counted by the process's one X error handler (X11ErrorLog), which opening it installs.
class X11Connection {
public:
    // Null when the display cannot be opened; `name` empty means $DISPLAY.
    static std::shared_ptr<X11Connection> open(const QString& name = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return _display; }
    bool hasXTest() const { return _hasXTest; }
    bool hasRandr() const { return _hasRandr; }
    // Waits for the server to handle every request sent so far; false when one of them failed.
    bool syncSucceeded();

private:
    explicit X11Connection(_XDisplay* display);

    _XDisplay* _display;
    bool _hasXTest = false;
    bool _hasRandr = false;
};

}  // namespace zembra
