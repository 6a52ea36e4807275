#pragma once

// A window of a client of its own over the whole screen that reports where pointer motion reaches
// it. Kept apart because the X11 headers and the session's cannot share one unit.

#include <QPoint>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

namespace zembra::test {

class X11InputProbe;

class ScreenMotionProbe {
public:
    ScreenMotionProbe(const QString& display, QSize size);
    ~ScreenMotionProbe();

    bool ready() const;
    // Where the next pointer motion arrived on the screen; none within 10 s. The event loop keeps
    // running meanwhile, since the session delivers input on it.
    std::optional<QPoint> nextMotion();

private:
    std::unique_ptr<X11InputProbe> _probe;
};

}  // namespace zembra::test
