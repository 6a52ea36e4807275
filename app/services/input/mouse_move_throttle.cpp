/*
 * Keeps only the newest position while a single-shot timer runs, then sends it and notes the time
 * from which the next delay is measured.
 */
#include "app/services/input/mouse_move_throttle.h"

#include <algorithm>

namespace zembra {

MouseMoveThrottle::MouseMoveThrottle(Options options) : _send(std::move(options.send)), _now(std::move(options.now))
{
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _fire(); });
}

void MouseMoveThrottle::move(QPointF point)
{
    _pending = point;
    if (_timer.isActive()) {
        return;
    }
    using std::chrono::milliseconds;
    milliseconds delay{0};
    if (_lastMoveAt) {
        const auto elapsed = std::chrono::duration_cast<milliseconds>(_now() - *_lastMoveAt);
        // 5 ms after the last send the wait is 11 ms; after 40 ms it is 0.
        delay = std::clamp(interval - elapsed, milliseconds(0), interval);
    }
    _timer.start(delay);
}

void MouseMoveThrottle::cancel()
{
    _timer.stop();
    _pending.reset();
}

void MouseMoveThrottle::_fire()
{
    if (!_pending) {
        return;
    }
    // Emptied before sending, so a move() made from inside the callback stays pending.
    const QPointF point = *std::exchange(_pending, std::nullopt);
    _lastMoveAt = _now();
    if (_send) {
        _send(point);
    }
}

}  // namespace zembra
