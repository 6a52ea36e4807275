#pragma once

#include "runner/desktop/desktop_event.h"

#include <cstdint>

namespace zembra {

// A display's rectangle in global display coordinates (X11: root window pixels).
struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const DisplayBounds&) const = default;
    bool contains(DisplayPoint point) const
    {
        return point.x >= x && point.y >= y && point.x < x + width && point.y < y + height;
    }
};

// The displays of the session. Capture and injection both use `displayBounds(mainDisplayId())`
// so that a normalised point means the same pixel on both sides.
class DisplayInfo {
public:
    virtual ~DisplayInfo() = default;
    virtual std::uint32_t mainDisplayId() = 0;
    // Zero bounds when the display does not exist (any more).
    virtual DisplayBounds displayBounds(std::uint32_t displayId) = 0;
};

}  // namespace zembra
