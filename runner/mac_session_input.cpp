/*
 * Checks remote input events and turns them into desktop events for one display. enable() ties the
 * session to a display and its bounds, and send() tests that tie again before it handles an event,
 * ending the session when it no longer holds. Held keys, held buttons and the last pointer
 * position are remembered, so that repeats are recognised, stray releases are ignored and
 * release() can let go of what is still down. Events reach the source through post(), which
 * derives the modifier flags from the held keys.
 */
#include "runner/mac_session_input.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <algorithm>
#include <cmath>

namespace zembra {

namespace {

// A mistyped field counts as missing: one bad event never disables the session.
std::optional<double> finiteNumber(const ChannelValue& event, std::string_view key)
{
    try {
        std::optional<double> value = json::number(event, key);
        if (value && std::isfinite(*value)) {
            return value;
        }
    } catch (const FormatError&) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerField(const ChannelValue& event, std::string_view key)
{
    try {
        return json::integer(event, key);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

double fraction(double value)
{
    // NaN fails both comparisons and lands on 0 like values at or below 0.
    if (!(value > 0)) {
        return 0;
    }
    return std::min(value, 1.0);
}

// What one button sends. The center button uses the "other" event types, so its button field has
// to say which button is meant.
struct ButtonTypes {
    DesktopMouseButton button;
    DesktopEventType press;
    DesktopEventType release;
    DesktopEventType drag;
};

// Indexes are 0 for left, 1 for center and 2 for right; any other gives nothing, and mouse() then
// ignores the event.
std::optional<ButtonTypes> buttonTypes(std::int64_t index)
{
    using T = DesktopEventType;
    switch (index) {
    case 0:
        return ButtonTypes{DesktopMouseButton::left, T::leftMouseDown, T::leftMouseUp, T::leftMouseDragged};
    case 1:
        return ButtonTypes{DesktopMouseButton::center, T::otherMouseDown, T::otherMouseUp, T::otherMouseDragged};
    case 2:
        return ButtonTypes{DesktopMouseButton::right, T::rightMouseDown, T::rightMouseUp, T::rightMouseDragged};
    default:
        return std::nullopt;
    }
}

DesktopEvent keyboardEvent(std::uint16_t code, bool down)
{
    return {.type = down ? DesktopEventType::keyDown : DesktopEventType::keyUp, .keyCode = code, .keyDown = down};
}

}  // namespace

// Maps the low 16 bits of a key usage to the key code to post. Each run numbers its codes upward
// from the first usage, so run(0x28, ...) gives 0x28 the code 36 and 0x29 the code 53; inserting a
// code in the middle would shift those after it. Usages 0x31 and 0x32 share code 42. The table is
// built on first use.
const std::map<int, std::uint16_t>& MacSessionInput::keyCodes()
{
    static const std::map<int, std::uint16_t> table = [] {
        std::map<int, std::uint16_t> rows;
        auto run = [&rows](int firstUsage, std::initializer_list<std::uint16_t> codes) {
            int usage = firstUsage;
            for (std::uint16_t code : codes) {
                rows[usage++] = code;
            }
        };
        run(0x04, {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6});
        run(0x1E, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29});
        run(0x28, {36, 53, 51, 48, 49});
        run(0x2D, {27, 24, 33, 30, 42, 42, 41, 39, 50, 43, 47, 44});
        run(0x3A, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111});
        run(0x4A, {115, 116, 117, 119, 121});
        run(0x4F, {124, 123, 125, 126});
        run(0x53, {71, 75, 67, 78, 69, 76});
        run(0x59, {83, 84, 85, 86, 87, 88, 89, 91, 92, 82});
        run(0x63, {65});
        run(0x64, {10});
        run(0x67, {81});
        run(0xE0, {59, 56, 58, 55, 62, 60, 61, 54});
        return rows;
    }();
    return table;
}

// Left and right keys share a flag. With 56 and 60 both held, releasing one leaves the shift flag
// set through the other.
const std::map<std::uint16_t, DesktopEventFlags>& MacSessionInput::modifiers()
{
    static const std::map<std::uint16_t, DesktopEventFlags> table = {
        {59, controlFlag}, {62, controlFlag}, {56, shiftFlag},   {60, shiftFlag},
        {58, optionFlag},  {61, optionFlag},  {55, commandFlag}, {54, commandFlag},
    };
    return table;
}

MacSessionInput::MacSessionInput(Options options)
    : _source(std::move(options.source)),
      _displays(options.displays),
      _access(options.access),
      _session(options.session),
      _clock(options.clock)
{
    // The observers hold only a weak reference, so a callback that runs after this object is gone
    // finds it expired and touches no member.
    std::weak_ptr<bool> alive = _alive;
    auto unavailable = [this, alive] {
        if (alive.lock()) {
            onSessionUnavailable();
        }
    };
    auto available = [this, alive] {
        if (alive.lock()) {
            _sessionAvailable = true;
        }
    };
    _sessionObservers.push_back(_session.addObserver(SessionNotification::sessionDidResignActive, unavailable));
    _sessionObservers.push_back(_session.addObserver(SessionNotification::willSleep, unavailable));
    _sessionObservers.push_back(_session.addObserver(SessionNotification::sessionDidBecomeActive, available));
    _activationObserver = _session.addObserver(SessionNotification::applicationDidBecomeActive, available);
}

MacSessionInput::~MacSessionInput()
{
    for (SessionActivity::Token token : _sessionObservers) {
        _session.removeObserver(token);
    }
    if (_activationObserver) {
        _session.removeObserver(*_activationObserver);
    }
}

// Lets go of held input and ends the session. The available notifications only set the flag back,
// so input stays off until enable() succeeds again.
void MacSessionInput::onSessionUnavailable()
{
    _sessionAvailable = false;
    release();
    _display.reset();
}

bool MacSessionInput::enable(std::optional<std::uint32_t> display, bool requireActive)
{
    // The previous session ends before any check, so a refused enable() leaves input off.
    release();
    _display.reset();
    if (!_sessionAvailable) {
        return false;
    }
    if (requireActive && !_session.applicationActive()) {
        return false;
    }
    if (!display || *display != _displays.mainDisplayId()) {
        return false;
    }
    if (!_access.eventPostingPreflight()) {
        // The answer is not waited for: this call fails, and the caller has to enable again once
        // access is granted.
        _access.requestEventPosting([](bool) {});
        return false;
    }
    if (!_source) {
        return false;
    }
    _bounds = _displays.displayBounds(*display);
    // Below one pixel, mapPoint() would multiply by a negative extent.
    if (_bounds.width < 1 || _bounds.height < 1) {
        return false;
    }
    // Until the first positioned event, a wheel or release lands on this display, not
    // wherever global (0, 0) happens to be.
    if (!_bounds.contains(_pointer)) {
        _pointer = {_bounds.x, _bounds.y};
    }
    _display = display;
    return true;
}

// The bounds are compared as well as the id, because positions are mapped with the stored ones: a
// display that was moved or resized ends the session.
bool MacSessionInput::sessionValid()
{
    return _display && _access.eventPostingPreflight() && _displays.mainDisplayId() == *_display
           && _displays.displayBounds(*_display) == _bounds;
}

DisplayPoint MacSessionInput::mapPoint(double fx, double fy) const
{
    // The extent is reduced by one so that 1.0 lands on the last pixel, not beyond it. On a
    // display 1920 wide starting at 0, 1.0 gives 1919 and 0.5 gives 959.5; values outside 0 to 1
    // are clamped.
    return {_bounds.x + fraction(fx) * (_bounds.width - 1), _bounds.y + fraction(fy) * (_bounds.height - 1)};
}

// False means that the session is over. An event that is malformed, unknown or incomplete is
// ignored and still returns true, so the sender carries on.
bool MacSessionInput::send(const ChannelValue& event)
{
    if (!sessionValid()) {
        release();
        _display.reset();
        return false;
    }
    if (!event.is_object() || event.empty()) {
        return true;
    }
    auto typeIt = event.find("type");
    if (typeIt == event.end() || !typeIt->is_string()) {
        return true;
    }
    const std::string& type = typeIt->get_ref<const std::string&>();
    if (type == "ReleaseMacInput") {
        release();
        return true;
    }
    if (type == "KeyDown" || type == "KeyUp") {
        std::optional<std::int64_t> usage = integerField(event, "usbHidUsage");
        // The bits above the low 16 must be exactly 0x70000. 0x70004 passes and looks up 0x04,
        // which is code 0; 0xC0004 is ignored, though its low bits are the same.
        if (!usage || (*usage & ~std::int64_t(0xFFFF)) != 0x70000) {
            return true;
        }
        auto code = keyCodes().find(int(*usage & 0xFFFF));
        if (code != keyCodes().end()) {
            key(code->second, type == "KeyDown");
        }
        return true;
    }
    if (type == "TextInput") {
        auto text = event.find("text");
        if (text != event.end() && text->is_string()) {
            typeText(QString::fromStdString(text->get<std::string>()));
        }
        return true;
    }
    if (type == "MouseMove" || type == "MouseDown" || type == "MouseUp") {
        std::optional<double> x = finiteNumber(event, "x");
        std::optional<double> y = finiteNumber(event, "y");
        if (!x || !y) {
            return true;
        }
        // Stored before the button is examined, so wheel events without a position and release()
        // use the latest point.
        _pointer = mapPoint(*x, *y);
        if (type == "MouseMove") {
            // A move names a held button when there is one, which makes mouse() send a drag; with
            // none held, index 0 gives a plain move.
            mouse(type, _buttons.empty() ? 0 : _buttons.begin()->first, _pointer);
            return true;
        }
        if (std::optional<std::int64_t> button = integerField(event, "button")) {
            mouse(type, *button, _pointer);
        }
        return true;
    }
    if (type == "MouseWheel") {
        std::optional<double> x = finiteNumber(event, "x");
        std::optional<double> y = finiteNumber(event, "y");
        if (x && y) {
            _pointer = mapPoint(*x, *y);
        }
        std::optional<double> delta = finiteNumber(event, "delta_y");
        if (!delta) {
            return true;
        }
        // The sign flips, so a delta of 3.4 becomes -3 pixels. Small deltas round to zero and are
        // dropped, and the clamp bounds the value before it is narrowed to 32 bits.
        double wheel = std::clamp(-std::round(*delta), double(-maxWheelPixels), double(maxWheelPixels));
        if (wheel == 0) {
            return true;
        }
        post(DesktopEvent{.type = DesktopEventType::scrollWheel, .location = _pointer,
                          .scrollPixels = std::int32_t(wheel)});
        return true;
    }
    return true;
}

void MacSessionInput::mouse(const std::string& type, std::int64_t button, DisplayPoint point)
{
    std::optional<ButtonTypes> types = buttonTypes(button);
    if (!types) {
        return;
    }
    if (type == "MouseDown") {
        // A second press without a release between them is ignored, so presses and releases stay
        // paired.
        if (_buttons.contains(button)) {
            return;
        }
        double now = _clock.uptime();
        std::int64_t count = 1;
        auto last = _lastClick.find(button);
        // A press near the last one, in both time and place, raises the click count. Three quick
        // presses give 1, 2 and 3, and a fourth stays at 3. Each press is compared with the one
        // just before it, not with the first of the series.
        if (last != _lastClick.end() && now - last->second.time <= _clock.doubleClickInterval()
            && std::hypot(point.x - last->second.point.x, point.y - last->second.point.y) <= clickDistance) {
            count = std::min<std::int64_t>(last->second.count + 1, 3);
        }
        _lastClick[button] = {now, point, count};
        // Kept so that the release carries the same click count as its press.
        _buttons[button] = count;
        post(DesktopEvent{.type = types->press, .location = point, .button = types->button, .clickState = count});
        return;
    }
    if (type == "MouseUp") {
        auto held = _buttons.find(button);
        if (held == _buttons.end()) {
            return;
        }
        std::int64_t count = held->second;
        _buttons.erase(held);
        post(DesktopEvent{.type = types->release, .location = point, .button = types->button, .clickState = count});
        return;
    }
    DesktopEventType move = _buttons.contains(button) ? types->drag : DesktopEventType::mouseMoved;
    post(DesktopEvent{.type = move, .location = point, .button = types->button});
}

// Keeps the set of held keys in step with what is posted. A repeated press of an ordinary key goes
// out marked as autorepeat, a repeated modifier press is dropped, and so is a release without a
// press. The set changes before post() reads it, so a modifier's own press already carries its
// flag and its release no longer does.
void MacSessionInput::key(std::uint16_t code, bool down)
{
    bool held = _keys.contains(code);
    bool modifier = modifiers().contains(code);
    if (down) {
        if (modifier && held) {
            return;
        }
        _keys.insert(code);
    } else {
        if (!held) {
            return;
        }
        _keys.erase(code);
    }
    DesktopEvent event = keyboardEvent(code, down);
    if (modifier) {
        event.type = DesktopEventType::flagsChanged;
    } else if (down && held) {
        event.autorepeat = true;
    }
    post(event);
}

void MacSessionInput::post(std::optional<DesktopEvent> event)
{
    if (!event || !_source) {
        return;
    }
    DesktopEventFlags flags = 0;
    for (std::uint16_t code : _keys) {
        auto modifier = modifiers().find(code);
        if (modifier != modifiers().end()) {
            flags |= modifier->second;
        }
    }
    // Overwrites whatever flags the event had; the held keys alone decide them.
    event->flags = flags;
    _source->post(*event);
}

void MacSessionInput::typeText(const QString& text)
{
    // Text that is too long is refused whole, not cut. The limit counts UTF-16 units, so a
    // character outside the basic plane counts as two.
    if (text.isEmpty() || text.size() > maxTextUnits) {
        return;
    }
    std::u16string units(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
    // Both halves carry the text with key code 0. They bypass key(), so nothing is added to the
    // held keys.
    for (bool down : {true, false}) {
        DesktopEvent event = keyboardEvent(0, down);
        event.text = units;
        post(event);
    }
}

void MacSessionInput::release()
{
    // Copied first, because mouse() erases from the map that would otherwise be iterated.
    std::vector<std::int64_t> buttons;
    for (const auto& [button, count] : _buttons) {
        buttons.push_back(button);
    }
    for (std::int64_t button : buttons) {
        mouse("MouseUp", button, _pointer);
    }
    // Keys follow the buttons, so the button releases still carry the modifiers that were held
    // during the press. Each key leaves the set before its event is posted, which drops the flags
    // step by step.
    std::vector<std::uint16_t> keys(_keys.begin(), _keys.end());
    for (std::uint16_t code : keys) {
        if (!_keys.erase(code)) {
            continue;
        }
        DesktopEvent event = keyboardEvent(code, false);
        if (modifiers().contains(code)) {
            event.type = DesktopEventType::flagsChanged;
        }
        post(event);
    }
    // Without this, the first press of the next session could count as a double click.
    _lastClick.clear();
}

}  // namespace zembra
