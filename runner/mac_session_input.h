#pragma once

#include "engine/standard_method_codec.h"
#include "runner/desktop/desktop.h"

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zembra {

// Turns the operator's input events (maps as the control channel carries them) into events
// posted to the user's session on the main display, keeping track of every button and key it
// holds so that it can always let them go again.
class MacSessionInput {
public:
    struct Options {
        // Null when the event source could not be created: enabling then fails.
        std::unique_ptr<EventSource> source;
        DisplayInfo& displays;
        DesktopAccess& access;
        SessionActivity& session;
        InputClock& clock;
    };

    explicit MacSessionInput(Options options);
    ~MacSessionInput();
    MacSessionInput(const MacSessionInput&) = delete;
    MacSessionInput& operator=(const MacSessionInput&) = delete;

    // Enables input for `display`; every call first lets go of everything and disables input.
    bool enable(std::optional<std::uint32_t> display, bool requireActive);
    // Injects one event; false only when the input session is no longer valid (input is then disabled).
    bool send(const ChannelValue& event);
    // Lets go of every held button and key and forgets the click history; input stays enabled.
    void release();
    // Disables input; what is held should be released first.
    void clearDisplay() { _display.reset(); }

    std::optional<std::uint32_t> display() const { return _display; }
    DisplayPoint pointer() const { return _pointer; }

    void mouse(const std::string& type, std::int64_t button, DisplayPoint point);
    void key(std::uint16_t code, bool down);
    void post(std::optional<DesktopEvent> event);
    void typeText(const QString& text);

    // USB HID keyboard usage id (page 7) to virtual key code.
    static const std::map<int, std::uint16_t>& keyCodes();
    // Virtual key code of a modifier key to its event flag.
    static const std::map<std::uint16_t, DesktopEventFlags>& modifiers();

    // More UTF-16 units than this are not typed: one pair of keyboard events carries the whole text.
    static constexpr qsizetype maxTextUnits = 4096;
    // Presses closer than this (display points) still count towards a double or triple click.
    static constexpr double clickDistance = 4.0;
    // A wheel event never scrolls more than this many pixels, whatever the peer sends.
    static constexpr std::int32_t maxWheelPixels = 1000;

private:
    struct Click {
        double time = 0;
        DisplayPoint point;
        std::int64_t count = 0;
    };

    bool sessionValid();
    DisplayPoint mapPoint(double fx, double fy) const;
    void onSessionUnavailable();

    std::unique_ptr<EventSource> _source;
    std::optional<std::uint32_t> _display;
    DisplayBounds _bounds;
    std::map<std::int64_t, std::int64_t> _buttons;
    std::map<std::int64_t, Click> _lastClick;
    std::set<std::uint16_t> _keys;
    DisplayPoint _pointer;
    std::vector<SessionActivity::Token> _sessionObservers;
    std::optional<SessionActivity::Token> _activationObserver;
    bool _sessionAvailable = true;

    DisplayInfo& _displays;
    DesktopAccess& _access;
    SessionActivity& _session;
    InputClock& _clock;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
