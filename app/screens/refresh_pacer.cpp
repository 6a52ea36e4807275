/*
 * Merges bursts of refresh requests into one delayed call by means of a single-shot timer.
 */
#include "app/screens/refresh_pacer.h"

namespace zembra {

RefreshPacer::RefreshPacer(std::chrono::milliseconds interval, std::function<void()> refresh)
    : _refresh(std::move(refresh))
{
    _timer.setSingleShot(true);
    _timer.setInterval(interval);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _refresh(); });
}

void RefreshPacer::request()
{
    // Starting a running QTimer restarts its interval, so a steady stream of requests would keep
    // postponing the refresh.
    if (!_timer.isActive()) {
        _timer.start();
    }
}

void RefreshPacer::now()
{
    _timer.stop();
    _refresh();
}

}  // namespace zembra
