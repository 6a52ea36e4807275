#pragma once

// The receiver program's window with its X11 desktop, for session tests that need the native
// channel: kept apart because the program's headers and the session's cannot share one unit.

#include <QPoint>
#include <QSize>
#include <QString>
#include <optional>
#include <memory>

namespace zembra {
class BinaryMessenger;
}

namespace zembra::test {

class ReceiverProgram {
public:
    // The window on the X server `display`; its app library is not loaded.
    explicit ReceiverProgram(const QString& display);
    ~ReceiverProgram();

    // The engine's messenger, which answers "zembra/macos_receiver".
    BinaryMessenger& messenger();

    // Covers the screen with a window of a client of its own that reports the input reaching it.
    bool coverScreen(QSize size);
    // Where the next pointer motion arrived on the screen; none within the probe's time limit.
    std::optional<QPoint> nextMotion();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace zembra::test
