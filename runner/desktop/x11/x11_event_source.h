#pragma once

#include "runner/desktop/desktop_event.h"

#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace zembra {

class X11Connection;

// Posts events through XTest. Keys are pressed by their physical position; text outside the
// keymap goes through spare keycodes bound for the moment. Event flags are not replayed: the
// modifier keys themselves are held down, so the server's state already carries them.
class X11EventSource : public EventSource {
public:
    explicit X11EventSource(std::shared_ptr<X11Connection> connection);
    ~X11EventSource() override;

    void post(const DesktopEvent& event) override;

    // A wheel click scrolls about this many logical pixels in common toolkits; smaller
    // amounts are carried over to the next wheel event instead of being lost.
    static constexpr int pixelsPerWheelClick = 50;
    // Clients look a key's symbol up when they handle its event, often re-reading the keymap
    // first; a spare keycode keeps its binding this long after the last text so none of them
    // reads the restored, empty entry.
    static constexpr int spareKeyHoldMs = 1000;

private:
    void moveTo(DisplayPoint location);
    void pressKey(std::uint16_t virtualKey, bool down);
    void typeText(const std::u16string& text, DesktopEventFlags flags);
    void typeKeysym(unsigned long keysym, DesktopEventFlags flags);
    void tap(unsigned keycode);
    unsigned spareKeycodeFor(unsigned long keysym);
    void restoreSpareKeycodes();

    std::shared_ptr<X11Connection> _connection;
    bool _evdevKeycodes = false;
    int _wheelCarry = 0;
    std::vector<unsigned> _spareKeycodes;
    std::size_t _nextSpare = 0;
    std::map<unsigned, unsigned long> _boundSpares;
    QTimer _restoreTimer;
};

}  // namespace zembra
