#pragma once

struct _XDisplay;

namespace zembra {

// The one X error handler of the process. Xlib keeps a single handler for every connection, so
// X users never install their own: the runner's input and display code and the display capture
// (on its own thread) all ask this log, which counts error replies per connection.
class X11ErrorLog {
public:
    // Installs the handler once; later calls do nothing. Xlib's default handler ends the process.
    static void install();

    // Waits until the server has handled every request `display` sent so far; false when one of
    // them failed. Call it on the thread that uses `display`.
    static bool syncSucceeded(_XDisplay* display);

    // Drops the record of a connection after XCloseDisplay (a new one may get its address).
    static void forget(_XDisplay* display);
};

}  // namespace zembra
