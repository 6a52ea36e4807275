#pragma once

#include "runner/desktop/desktop_event.h"

#include <cstdint>

namespace zembra {

// Posts each event by what it does, the same on every desktop: a button or the wheel first moves
// the pointer to the event's place; a key repeat is a release and a press (a press of a key that is
// already down is dropped); text is typed on its key down only. The posters differ only in how.
class DesktopEventPoster : public EventSource {
public:
    void post(const DesktopEvent& event) override { dispatch(event); }

protected:
    void dispatch(const DesktopEvent& event);

    virtual void moveTo(DisplayPoint location) = 0;
    virtual void button(DesktopMouseButton button, bool down) = 0;
    virtual void key(std::uint16_t virtualKey, bool down) = 0;
    // A key down that carries text instead of its key.
    virtual void typeText(const DesktopEvent& event) = 0;
    // Positive pixels scroll up.
    virtual void scroll(std::int32_t pixels) = 0;
    // After each event.
    virtual void flush() {}
};

}  // namespace zembra
