/*
 * Builds the runner's main window on a given X display, hands out its engine's messenger, and can
 * put a probe window on the same display that reports where pointer motion lands. coverScreen has
 * to come before nextMotion, which otherwise returns nothing at once.
 */
#include "tests/app/services/session/receiver_program.h"

#include "engine/engine_view.h"
#include "runner/desktop/x11_desktop.h"
#include "runner/main_window.h"
#include "tests/support/run_task.h"
#include "tests/support/x11_input_probe.h"

namespace zembra::test {

struct ReceiverProgram::Impl {
    QString display;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<X11InputProbe> probe;
};

ReceiverProgram::ReceiverProgram(const QString& display) : _impl(std::make_unique<Impl>())
{
    _impl->display = display;
    _impl->window = std::make_unique<MainWindow>(
        MainWindow::Options{.desktop = createX11Desktop(display), .appLibrary = QStringLiteral("missing-app.so")});
}

ReceiverProgram::~ReceiverProgram() = default;

BinaryMessenger& ReceiverProgram::messenger()
{
    return _impl->window->engineView()->messenger();
}

bool ReceiverProgram::coverScreen(QSize size)
{
    // A second call replaces the probe, and with it any motion still queued on the old one.
    _impl->probe = std::make_unique<X11InputProbe>(_impl->display, size.width(), size.height());
    return _impl->probe->ready();
}

std::optional<QPoint> ReceiverProgram::nextMotion()
{
    if (!_impl->probe) {
        return std::nullopt;
    }
    // The session delivers input on the event loop, so it keeps running while the probe listens.
    Display* display = _impl->probe->display();
    std::optional<QPoint> motion;
    waitUntil(
        [&] {
            // XPending is asked first because XNextEvent blocks on an empty queue and would stall
            // the event loop. The loop stops at the first motion, so later ones stay queued for
            // the next call.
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
