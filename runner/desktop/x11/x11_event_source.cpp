#include "runner/desktop/x11/x11_event_source.h"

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

struct KeyPosition {
    unsigned evdevKeycode;
    KeySym keysym;  // the key's symbol on a US layout, for servers without evdev keycodes
};

// Virtual key code (physical position) to the evdev keycode of that position.
const std::map<std::uint16_t, KeyPosition>& keyPositions()
{
    static const std::map<std::uint16_t, KeyPosition> table = {
        {0, {38, XK_a}},         {1, {39, XK_s}},          {2, {40, XK_d}},         {3, {41, XK_f}},
        {4, {43, XK_h}},         {5, {42, XK_g}},          {6, {52, XK_z}},         {7, {53, XK_x}},
        {8, {54, XK_c}},         {9, {55, XK_v}},          {10, {94, XK_less}},     {11, {56, XK_b}},
        {12, {24, XK_q}},        {13, {25, XK_w}},         {14, {26, XK_e}},        {15, {27, XK_r}},
        {16, {29, XK_y}},        {17, {28, XK_t}},         {18, {10, XK_1}},        {19, {11, XK_2}},
        {20, {12, XK_3}},        {21, {13, XK_4}},         {22, {15, XK_6}},        {23, {14, XK_5}},
        {24, {21, XK_equal}},    {25, {18, XK_9}},         {26, {16, XK_7}},        {27, {20, XK_minus}},
        {28, {17, XK_8}},        {29, {19, XK_0}},         {30, {35, XK_bracketright}},
        {31, {32, XK_o}},        {32, {30, XK_u}},         {33, {34, XK_bracketleft}},
        {34, {31, XK_i}},        {35, {33, XK_p}},         {36, {36, XK_Return}},   {37, {46, XK_l}},
        {38, {44, XK_j}},        {39, {48, XK_apostrophe}}, {40, {45, XK_k}},       {41, {47, XK_semicolon}},
        {42, {51, XK_backslash}}, {43, {59, XK_comma}},    {44, {61, XK_slash}},    {45, {57, XK_n}},
        {46, {58, XK_m}},        {47, {60, XK_period}},    {48, {23, XK_Tab}},      {49, {65, XK_space}},
        {50, {49, XK_grave}},    {51, {22, XK_BackSpace}}, {53, {9, XK_Escape}},    {54, {134, XK_Super_R}},
        {55, {133, XK_Super_L}}, {56, {50, XK_Shift_L}},   {58, {64, XK_Alt_L}},    {59, {37, XK_Control_L}},
        {60, {62, XK_Shift_R}},  {61, {108, XK_Alt_R}},    {62, {105, XK_Control_R}},
        {65, {91, XK_KP_Decimal}}, {67, {63, XK_KP_Multiply}}, {69, {86, XK_KP_Add}}, {71, {77, XK_Num_Lock}},
        {75, {106, XK_KP_Divide}}, {76, {104, XK_KP_Enter}}, {78, {82, XK_KP_Subtract}},
        {81, {125, XK_KP_Equal}}, {82, {90, XK_KP_0}},     {83, {87, XK_KP_1}},     {84, {88, XK_KP_2}},
        {85, {89, XK_KP_3}},     {86, {83, XK_KP_4}},      {87, {84, XK_KP_5}},     {88, {85, XK_KP_6}},
        {89, {79, XK_KP_7}},     {91, {80, XK_KP_8}},      {92, {81, XK_KP_9}},
        {96, {71, XK_F5}},       {97, {72, XK_F6}},        {98, {73, XK_F7}},       {99, {69, XK_F3}},
        {100, {74, XK_F8}},      {101, {75, XK_F9}},       {103, {95, XK_F11}},     {109, {76, XK_F10}},
        {111, {96, XK_F12}},     {115, {110, XK_Home}},    {116, {112, XK_Prior}},  {117, {119, XK_Delete}},
        {118, {70, XK_F4}},      {119, {115, XK_End}},     {120, {68, XK_F2}},      {121, {117, XK_Next}},
        {122, {67, XK_F1}},      {123, {113, XK_Left}},    {124, {114, XK_Right}},  {125, {116, XK_Down}},
        {126, {111, XK_Up}},
    };
    return table;
}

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

// The keysym that types `codePoint`; 0 for control characters, which have no text form.
KeySym keysymFor(char32_t codePoint)
{
    switch (codePoint) {
    case U'\n':
    case U'\r':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    default:
        break;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) {
        return 0;
    }
    if (codePoint <= 0xFF) {
        return KeySym(codePoint);
    }
    return KeySym(0x01000000 | codePoint);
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
        restoreSpareKeycodes();
        postWaiting();
    });
}

X11EventSource::~X11EventSource()
{
    restoreSpareKeycodes();
    // Text still waiting is dropped, but the keys and buttons behind it go out, in order, so that
    // nothing stays held down on the display.
    for (const DesktopEvent& event : _waiting) {
        if (event.text.empty()) {
            postNow(event);
        }
    }
}

void X11EventSource::post(const DesktopEvent& event)
{
    if (!_waiting.empty()) {
        _waiting.push_back(event);
        return;
    }
    postNow(event);
}

void X11EventSource::postWaiting()
{
    std::deque<DesktopEvent> waiting = std::exchange(_waiting, {});
    for (const DesktopEvent& event : waiting) {
        // Once text has to wait again, post() queues the rest behind it.
        post(event);
    }
}

void X11EventSource::postNow(const DesktopEvent& event)
{
    Display* display = _connection->display();
    using T = DesktopEventType;
    switch (event.type) {
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseDragged:
        moveTo(event.location);
        break;
    case T::leftMouseDown:
    case T::leftMouseUp:
    case T::rightMouseDown:
    case T::rightMouseUp:
    case T::otherMouseDown:
    case T::otherMouseUp: {
        bool down = event.type == T::leftMouseDown || event.type == T::rightMouseDown
                    || event.type == T::otherMouseDown;
        unsigned button = event.button == DesktopMouseButton::left     ? Button1
                          : event.button == DesktopMouseButton::center ? Button2
                                                                       : Button3;
        moveTo(event.location);
        XTestFakeButtonEvent(display, button, down, CurrentTime);
        break;
    }
    case T::keyDown:
    case T::keyUp:
    case T::flagsChanged:
        if (!event.text.empty()) {
            if (event.keyDown) {
                if (std::optional<std::u16string> rest = typeText(event.text, event.flags)) {
                    DesktopEvent later = event;
                    later.text = std::move(*rest);
                    _waiting.push_back(std::move(later));
                }
            }
        } else {
            if (event.autorepeat) {
                // The server drops a press of a key that is already down; its own autorepeat
                // shows clients a release and a press, so a repeat is posted the same way.
                pressKey(event.keyCode, false);
            }
            pressKey(event.keyCode, event.keyDown);
        }
        break;
    case T::scrollWheel: {
        moveTo(event.location);
        if ((_wheelCarry > 0) != (event.scrollPixels > 0)) {
            _wheelCarry = 0;
        }
        _wheelCarry += event.scrollPixels;
        int clicks = _wheelCarry / pixelsPerWheelClick;
        _wheelCarry -= clicks * pixelsPerWheelClick;
        // Positive pixels scroll up: X's button 4; negative scroll down: button 5.
        unsigned button = clicks > 0 ? Button4 : Button5;
        for (int i = 0; i < std::abs(clicks); ++i) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
        break;
    }
    }
    XFlush(display);
}

void X11EventSource::moveTo(DisplayPoint location)
{
    Display* display = _connection->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), int(std::lround(location.x)), int(std::lround(location.y)),
                         CurrentTime);
}

void X11EventSource::pressKey(std::uint16_t virtualKey, bool down)
{
    auto position = keyPositions().find(virtualKey);
    if (position == keyPositions().end()) {
        return;
    }
    Display* display = _connection->display();
    unsigned keycode = _evdevKeycodes ? position->second.evdevKeycode
                                      : XKeysymToKeycode(display, position->second.keysym);
    if (keycode != 0) {
        XTestFakeKeyEvent(display, keycode, down, CurrentTime);
    }
}

std::optional<std::u16string> X11EventSource::typeText(const std::u16string& text, DesktopEventFlags flags)
{
    const QList<uint> codePoints = QString::fromUtf16(text.data(), qsizetype(text.size())).toUcs4();
    for (qsizetype i = 0; i < codePoints.size(); ++i) {
        const KeySym keysym = keysymFor(codePoints[i]);
        if (keysym && !typeKeysym(keysym, flags)) {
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
        if (XkbKeycodeToKeysym(display, keycode, 0, level) == keysym) {
            tap(keycode);
            return true;
        }
    }
    const SpareKeycode spare = spareKeycodeFor(keysym);
    if (spare.keycode) {
        tap(spare.keycode);
    }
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
    _boundSpares.clear();
    _connection->syncSucceeded();
}

}  // namespace zembra
