/*
 * Reads pointer motion from an X11 window and returns its root-window coordinates, emptying the
 * event queue from inside a timed wait.
 */
#include "tests/app/services/session/screen_motion_probe.h"

#include "tests/support/run_task.h"
#include "tests/support/x11_input_probe.h"

namespace zembra::test {

ScreenMotionProbe::ScreenMotionProbe(const QString& display, QSize size)
    : _probe(std::make_unique<X11InputProbe>(display, size.width(), size.height()))
{
}

// Defined here because unique_ptr's deleter needs X11InputProbe complete.
ScreenMotionProbe::~ScreenMotionProbe() = default;

bool ScreenMotionProbe::ready() const
{
    return _probe->ready();
}

std::optional<QPoint> ScreenMotionProbe::nextMotion()
{
    Display* display = _probe->display();
    std::optional<QPoint> motion;
    waitUntil(
        [&] {
            // XPending comes first because XNextEvent blocks on an empty queue. Other event types
            // are dropped; motions after the first stay queued for the next call.
            while (!motion && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MotionNotify) {
                    motion = QPoint(event.xmotion.x_root, event.xmotion.y_root);
                }
            }
            return motion.has_value();
        },
        std::chrono::seconds(10));
    return motion;
}

}  // namespace zembra::test
