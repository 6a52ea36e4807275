#pragma once

#include "runner/desktop/input_clock.h"

#include <QElapsedTimer>

namespace zembra {

// The monotonic clock, and the double-click interval of the desktop's settings.
class SteadyInputClock : public InputClock {
public:
    SteadyInputClock() { _start.start(); }

    double uptime() override { return double(_start.nsecsElapsed()) / 1e9; }
    double doubleClickInterval() override;

private:
    QElapsedTimer _start;
};

}  // namespace zembra
