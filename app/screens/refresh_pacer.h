#pragma once

#include <QTimer>
#include <chrono>
#include <functional>

namespace zembra {

// Redraws a screen for a value that changes far more often than anyone can see (a received file
// reports every 16 KiB piece, thousands a second): the first request starts an interval, the
// requests within it join it, and the refresh at its end shows the newest value. A redraw per
// report would keep the event loop busy drawing instead of taking in the data.
class RefreshPacer {
public:
    RefreshPacer(std::chrono::milliseconds interval, std::function<void()> refresh);

    void request();
    // Refreshes at once, dropping a pending refresh: a change that must show without delay.
    void now();

    bool isPending() const { return _timer.isActive(); }

private:
    std::function<void()> _refresh;
    QTimer _timer;
};

}  // namespace zembra
