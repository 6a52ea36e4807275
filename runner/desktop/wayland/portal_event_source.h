#pragma once

#include "runner/desktop/desktop_event_poster.h"

#include <cstdint>
#include <memory>

namespace zembra {

class PortalSession;

// Posts events through the portal's remote-desktop session: the pointer absolute on the shared
// stream (in its own coordinates), buttons and keys by their evdev codes, whole wheel clicks as
// steps and the rest as pixels, text as keysyms (the compositor finds or makes a key for each).
// Event flags are not replayed: the modifier keys themselves are held down.
class PortalEventSource : public DesktopEventPoster {
public:
    explicit PortalEventSource(std::shared_ptr<PortalSession> session);

    void post(const DesktopEvent& event) override;

    // Linux input button codes.
    static constexpr int leftButton = 272;
    static constexpr int rightButton = 273;
    static constexpr int middleButton = 274;

private:
    void moveTo(DisplayPoint location) override;
    void button(DesktopMouseButton button, bool down) override;
    void key(std::uint16_t virtualKey, bool down) override;
    void typeText(const DesktopEvent& event) override;
    void scroll(std::int32_t pixels) override;
    void keysym(unsigned long keysym, bool down);

    std::shared_ptr<PortalSession> _session;
};

}  // namespace zembra
