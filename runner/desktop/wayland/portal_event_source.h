#pragma once

#include "runner/desktop/desktop_event.h"

#include <cstdint>
#include <memory>

namespace zembra {

class PortalSession;

// Posts events through the portal's remote-desktop session: the pointer absolute on the shared
// stream (in its own coordinates), buttons and keys by their evdev codes, whole wheel clicks as
// steps and the rest as pixels, text as keysyms (the compositor finds or makes a key for each).
// Event flags are not replayed: the modifier keys themselves are held down.
class PortalEventSource : public EventSource {
public:
    explicit PortalEventSource(std::shared_ptr<PortalSession> session);

    void post(const DesktopEvent& event) override;

    // Linux input button codes.
    static constexpr int leftButton = 272;
    static constexpr int rightButton = 273;
    static constexpr int middleButton = 274;

private:
    void moveTo(DisplayPoint location);
    void button(int code, bool down);
    void key(std::uint16_t virtualKey, bool down);
    void keysym(unsigned long keysym, bool down);
    void typeText(const std::u16string& text);
    void scroll(std::int32_t pixels);

    std::shared_ptr<PortalSession> _session;
};

}  // namespace zembra
