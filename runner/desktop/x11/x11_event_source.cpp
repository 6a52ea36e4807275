/*
 * Turns desktop events into XTest requests on the shared X connection. Keys go out by physical
 * position, while text goes symbol by symbol through the keymap or through keycodes that had no
 * symbol and are bound for a while. When such keycodes run out, the rest of the text enters a
 * queue, post() adds later events behind it, and the restore timer frees the keycodes before it
 * replays the queue. The timer needs a running Qt event loop for that.
 */
#include "runner/desktop/x11/x11_event_source.h"

#include "runner/desktop/key_positions.h"
#include "runner/desktop/x11/x11_connection.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zembra {

namespace {

// Tells whether the position table's evdev keycodes fit this server, by the name of its keycodes
// component. A failed query counts as no, and key() then looks keycodes up by keysym.
bool usesEvdevKeycodes(Display* display)
{
    XkbDescPtr keyboard = XkbAllocKeyboard();
    if (!keyboard) {
        return false;
    }
    bool evdev = false;
    if (XkbGetNames(display, XkbKeycodesNameMask, keyboard) == Success && keyboard->names
        && keyboard->names->keycodes != None) {
        if (char* name = XGetAtomName(display, keyboard->names->keycodes)) {
            evdev = QByteArray(name).startsWith("evdev");
            XFree(name);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return evdev;
}

}  // namespace

X11EventSource::X11EventSource(std::shared_ptr<X11Connection> connection) : _connection(std::move(connection))
{
    Display* display = _connection->display();
    _evdevKeycodes = usesEvdevKeycodes(display);
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    if (symbols) {
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            bool empty = true;
            for (int level = 0; level < perKeycode && empty; ++level) {
                // The mapping is one flat array with perKeycode entries for each keycode: with a
                // minimum of 8 and 7 entries each, level 1 of keycode 10 is at (10 - 8) * 7 + 1 =
                // 15. A keycode is spare only when its whole row is empty.
                empty = symbols[(keycode - minKeycode) * perKeycode + level] == NoSymbol;
            }
            if (empty) {
                _spareKeycodes.push_back(unsigned(keycode));
            }
        }
        XFree(symbols);
    }
    _restoreTimer.setSingleShot(true);
    _restoreTimer.setInterval(spareKeyHoldMs);
    QObject::connect(&_restoreTimer, &QTimer::timeout, [this] {
        // The order matters: the waiting text needs the keycodes that the restore frees.
        restoreSpareKeycodes();
        postWaiting();
    });
}

X11EventSource::~X11EventSource()
{
    // The keyboard mapping belongs to the server, so bindings left here would outlive this
    // process.
    restoreSpareKeycodes();
    // Text still waiting is dropped, but the keys and buttons behind it go out, in order, so that
    // nothing stays held down on the display.
    for (const DesktopEvent& event : _waiting) {
        // Dispatched directly, because post() would only append to the queue while it is not
        // empty.
        if (event.text.empty()) {
            dispatch(event);
        }
    }
}

void X11EventSource::post(const DesktopEvent& event)
{
    if (!_waiting.empty()) {
        _waiting.push_back(event);
        return;
    }
    dispatch(event);
}

void X11EventSource::postWaiting()
{
    // Emptying the member first lets post() dispatch again instead of queueing, and keeps this
    // loop off a deque that typeText() may append to.
    std::deque<DesktopEvent> waiting = std::exchange(_waiting, {});
    for (const DesktopEvent& event : waiting) {
        // Once text has to wait again, post() queues the rest behind it.
        post(event);
    }
}

void X11EventSource::button(DesktopMouseButton button, bool down)
{
    const unsigned code = button == DesktopMouseButton::left     ? Button1
                          : button == DesktopMouseButton::center ? Button2
                                                                 : Button3;
    XTestFakeButtonEvent(_connection->display(), code, down, CurrentTime);
}

void X11EventSource::typeText(const DesktopEvent& event)
{
    if (std::optional<std::u16string> rest = typeKeysyms(event.text, event.flags)) {
        // The copy keeps the flags, so the remainder is later matched against the same Shift
        // level.
        DesktopEvent later = event;
        later.text = std::move(*rest);
        _waiting.push_back(std::move(later));
    }
}

void X11EventSource::scroll(std::int32_t pixels)
{
    // A change of direction drops the carry, so a leftover from scrolling up does not eat into the
    // first movement down.
    if ((_wheelCarry > 0) != (pixels > 0)) {
        _wheelCarry = 0;
    }
    _wheelCarry += pixels;
    // Division truncates toward zero, so the carry keeps its sign. If a click were 10 pixels, 7
    // and then 8 would make 15: one click now and 5 carried. A single -25 would give two clicks
    // down and carry -5.
    int clicks = _wheelCarry / pixelsPerWheelClick;
    _wheelCarry -= clicks * pixelsPerWheelClick;
    // Positive pixels scroll up: X's button 4; negative scroll down: button 5.
    unsigned button = clicks > 0 ? Button4 : Button5;
    Display* display = _connection->display();
    for (int i = 0; i < std::abs(clicks); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
}

void X11EventSource::flush()
{
    XFlush(_connection->display());
}

void X11EventSource::moveTo(DisplayPoint location)
{
    Display* display = _connection->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), int(std::lround(location.x)), int(std::lround(location.y)),
                         CurrentTime);
}

void X11EventSource::key(std::uint16_t virtualKey, bool down)
{
    auto position = keyPositions().find(virtualKey);
    if (position == keyPositions().end()) {
        return;
    }
    Display* display = _connection->display();
    unsigned keycode = _evdevKeycodes ? position->second.evdevKeycode
                                      : XKeysymToKeycode(display, position->second.keysym);
    // Keycode 0 means that no key of the keymap has the symbol; the event is then dropped.
    if (keycode != 0) {
        XTestFakeKeyEvent(display, keycode, down, CurrentTime);
    }
}

std::optional<std::u16string> X11EventSource::typeKeysyms(const std::u16string& text, DesktopEventFlags flags)
{
    // Whole code points are walked, so a surrogate pair is typed as one symbol and never split
    // between now and later.
    const QList<uint> codePoints = QString::fromUtf16(text.data(), qsizetype(text.size())).toUcs4();
    for (qsizetype i = 0; i < codePoints.size(); ++i) {
        const KeySym keysym = keysymFor(codePoints[i]);
        if (keysym && !typeKeysym(keysym, flags)) {
            // The remainder starts at the symbol that could not be typed, so it is tried again and
            // not lost. Symbols without a keysym are skipped and do not stop the text.
            const QString rest = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData() + i),
                                                   codePoints.size() - i);
            return std::u16string(reinterpret_cast<const char16_t*>(rest.utf16()), std::size_t(rest.size()));
        }
    }
    return std::nullopt;
}

bool X11EventSource::typeKeysym(unsigned long keysym, DesktopEventFlags flags)
{
    Display* display = _connection->display();
    // A key of the keymap types the symbol only on the level the held Shift selects.
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode != 0) {
        int level = (flags & shiftFlag) ? 1 : 0;
        // With no Shift held, "A" usually finds the key of "a", but level 0 holds "a", so the
        // comparison fails and a spare keycode is used instead.
        if (XkbKeycodeToKeysym(display, keycode, 0, level) == keysym) {
            tap(keycode);
            return true;
        }
    }
    const SpareKeycode spare = spareKeycodeFor(keysym);
    if (spare.keycode) {
        tap(spare.keycode);
    }
    // A symbol that cannot be bound counts as done, so the text goes on without it; only held
    // spares make it wait.
    return !spare.held;
}

void X11EventSource::tap(unsigned keycode)
{
    Display* display = _connection->display();
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
}

X11EventSource::SpareKeycode X11EventSource::spareKeycodeFor(unsigned long keysym)
{
    for (const auto& [keycode, bound] : _boundSpares) {
        if (bound == keysym) {
            // Reusing a binding restarts the one shared timer, which prolongs the hold of the
            // other bound spares too.
            _restoreTimer.start();
            return {.keycode = keycode};
        }
    }
    if (_spareKeycodes.empty()) {
        return {};
    }
    // Rebinding a held keycode would make clients still looking up its last event read the new
    // symbol: an earlier character would come out as this one.
    const auto free = std::find_if(_spareKeycodes.begin(), _spareKeycodes.end(),
                                   [this](unsigned keycode) { return !_boundSpares.contains(keycode); });
    if (free == _spareKeycodes.end()) {
        return {.held = true};
    }
    const unsigned keycode = *free;
    // Both levels carry the symbol so a held Shift does not change what is typed.
    KeySym symbols[2] = {KeySym(keysym), KeySym(keysym)};
    XChangeKeyboardMapping(_connection->display(), int(keycode), 2, symbols, 1);
    // Held either way: a failed entry is in an unknown state, and the restore empties it.
    _restoreTimer.start();
    if (!_connection->syncSucceeded()) {
        // The entry keeps this keycode out of the search for free ones, and NoSymbol keeps it from
        // being reused, since typeKeysyms() passes on no zero keysym.
        _boundSpares.try_emplace(keycode, NoSymbol);
        return {};
    }
    _boundSpares[keycode] = keysym;
    return {.keycode = keycode};
}

void X11EventSource::restoreSpareKeycodes()
{
    if (_boundSpares.empty()) {
        return;
    }
    Display* display = _connection->display();
    KeySym empty[1] = {NoSymbol};
    for (const auto& [keycode, keysym] : _boundSpares) {
        XChangeKeyboardMapping(display, int(keycode), 1, empty, 1);
    }
    // From here spareKeycodeFor() sees these keycodes as free again.
    _boundSpares.clear();
    _connection->syncSucceeded();
}

}  // namespace zembra
