#pragma once

#include <QPointF>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace zembra {

// At most one pointer move every 16 ms, always the newest position; every move leaves from the
// timer, never from inside the event that caused it.
class MouseMoveThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // About 60 moves a second: as often as a screen refreshes, so no drawn position is skipped.
    static constexpr std::chrono::milliseconds interval{16};

    struct Options {
        std::function<void(QPointF)> send{};
        // Monotonic, so a step of the wall clock never stalls or floods the pointer.
        Clock now = [] { return std::chrono::steady_clock::now(); };
    };

    explicit MouseMoveThrottle(Options options);

    void move(QPointF point);
    // Drops a pending move and stops the timer.
    void cancel();

    bool isPending() const { return _timer.isActive(); }
    // How long the pending move waits in all.
    std::chrono::milliseconds pendingDelay() const { return _timer.intervalAsDuration(); }

private:
    void _fire();

    std::function<void(QPointF)> _send;
    Clock _now;
    QTimer _timer;
    std::optional<QPointF> _pending;
    std::optional<std::chrono::steady_clock::time_point> _lastMoveAt;
};

}  // namespace zembra
