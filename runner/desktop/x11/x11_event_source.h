#pragma once

#include "runner/desktop/desktop_event_poster.h"

#include <QTimer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zembra {

class X11Connection;

// Posts events through XTest. Wheel amounts smaller than a click are carried over to the next
// wheel event instead of being lost. Keys are pressed by their physical position; text outside the
// keymap goes through spare keycodes bound for the moment. A spare keycode is bound anew only once
// the hold is over: text that needs more of them waits for it, and every event behind it waits too,
// so nothing overtakes it. Event flags are not replayed: the modifier keys themselves are held down,
// so the server's state already carries them.
class X11EventSource : public DesktopEventPoster {
public:
    explicit X11EventSource(std::shared_ptr<X11Connection> connection);
    ~X11EventSource() override;

    void post(const DesktopEvent& event) override;

    // Clients look a key's symbol up when they handle its event, often re-reading the keymap
    // first; a spare keycode keeps its binding this long after the last text so none of them
    // reads the restored, empty entry.
    static constexpr int spareKeyHoldMs = 1000;

private:
    // What a spare keycode lookup found: a keycode typing the symbol, none at all (no spares, or
    // binding failed: the symbol is dropped), or every spare still held.
    struct SpareKeycode {
        unsigned keycode = 0;
        bool held = false;
    };

    void moveTo(DisplayPoint location) override;
    void button(DesktopMouseButton button, bool down) override;
    void key(std::uint16_t virtualKey, bool down) override;
    // Text that has to wait for a spare keycode waits with every event behind it.
    void typeText(const DesktopEvent& event) override;
    void scroll(std::int32_t pixels) override;
    void flush() override;
    // The text not typed yet when every spare keycode is held; none when all of it went out.
    std::optional<std::u16string> typeKeysyms(const std::u16string& text, DesktopEventFlags flags);
    // False when the symbol has to wait for a spare keycode.
    bool typeKeysym(unsigned long keysym, DesktopEventFlags flags);
    void tap(unsigned keycode);
    SpareKeycode spareKeycodeFor(unsigned long keysym);
    void restoreSpareKeycodes();
    void postWaiting();

    std::shared_ptr<X11Connection> _connection;
    bool _evdevKeycodes = false;
    int _wheelCarry = 0;
    std::vector<unsigned> _spareKeycodes;
    std::map<unsigned, unsigned long> _boundSpares;
    std::deque<DesktopEvent> _waiting;
    QTimer _restoreTimer;
};

}  // namespace zembra
