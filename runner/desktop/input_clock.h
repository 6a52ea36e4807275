#pragma once

namespace zembra {

// Time as click counting sees it.
class InputClock {
public:
    virtual ~InputClock() = default;
    // Seconds since an arbitrary start that never jumps.
    virtual double uptime() = 0;
    // The longest gap, in seconds, between two presses that still make a double click.
    virtual double doubleClickInterval() = 0;
};

}  // namespace zembra
