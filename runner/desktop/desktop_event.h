#pragma once

#include <cstdint>
#include <string>

namespace zembra {

// A position in global display coordinates (X11: root window pixels).
struct DisplayPoint {
    double x = 0;
    double y = 0;

    bool operator==(const DisplayPoint&) const = default;
};

// Event types, numbered as the injector's key and button tables name them.
enum class DesktopEventType : int {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

enum class DesktopMouseButton : int { left = 0, right = 1, center = 2 };

// Modifier flags an event carries.
using DesktopEventFlags = std::uint64_t;
inline constexpr DesktopEventFlags shiftFlag = 0x20000;
inline constexpr DesktopEventFlags controlFlag = 0x40000;
inline constexpr DesktopEventFlags optionFlag = 0x80000;
inline constexpr DesktopEventFlags commandFlag = 0x100000;

// One input event to post into the user's session. Which fields count depends on `type`:
// mouse events use location, button and clickState; keyboard events (key down/up, flags
// changed) use keyCode, keyDown, autorepeat and text; a scroll wheel event uses location and
// scrollPixels (positive scrolls up). Every event carries the held modifiers' flags.
struct DesktopEvent {
    DesktopEventType type = DesktopEventType::mouseMoved;
    DisplayPoint location{};
    DesktopMouseButton button = DesktopMouseButton::left;
    std::int64_t clickState = 0;
    std::uint16_t keyCode = 0;
    bool keyDown = false;
    bool autorepeat = false;
    std::int32_t scrollPixels = 0;
    // The Unicode string a keyboard event types instead of its key, as UTF-16.
    std::u16string text{};
    DesktopEventFlags flags = 0;

    bool operator==(const DesktopEvent&) const = default;
};

// Where input events go: the user's login session.
class EventSource {
public:
    // A wheel click scrolls about this many logical pixels in common toolkits.
    static constexpr int pixelsPerWheelClick = 50;

    virtual ~EventSource() = default;
    virtual void post(const DesktopEvent& event) = 0;
};

}  // namespace zembra
