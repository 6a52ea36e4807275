/*
 * Translates local key events into the two forms a remote key message uses: a name and a USB HID
 * usage. The name comes from Qt's logical key, trying space, keypad, special keys and printable
 * characters in that order, with the scan code deciding only the side of a modifier. The usage
 * comes from the physical key alone, by turning an X11 keycode into an evdev code and looking it
 * up in a fixed table. The two paths are independent, and either can come back empty for a key it
 * does not know.
 */
#include "app/services/input/remote_key_mapping.h"

#include <QChar>
#include <map>

namespace zembra {

namespace {

// X11 keycodes under the evdev keymap are the kernel's codes shifted by 8.
constexpr std::uint32_t x11EvdevOffset = 8;
constexpr std::int64_t keyboardUsagePage = 0x70000;

// Kernel key code (linux/input-event-codes.h) → USB HID keyboard usage, the inverse of the kernel's
// HID keyboard table. Backslash and non-US hash share one kernel code; it maps to backslash.
const std::map<std::uint32_t, std::uint16_t>& evdevToHid()
{
    // Built on the first call and shared afterwards. Codes with no entry, such as 84, are reported
    // as having no usage instead of being mapped to a neighbour.
    static const std::map<std::uint32_t, std::uint16_t> table = {
        {1, 0x29},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},   {8, 0x24},
        {9, 0x25},   {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {14, 0x2A},  {15, 0x2B},  {16, 0x14},
        {17, 0x1A},  {18, 0x08},  {19, 0x15},  {20, 0x17},  {21, 0x1C},  {22, 0x18},  {23, 0x0C},  {24, 0x12},
        {25, 0x13},  {26, 0x2F},  {27, 0x30},  {28, 0x28},  {29, 0xE0},  {30, 0x04},  {31, 0x16},  {32, 0x07},
        {33, 0x09},  {34, 0x0A},  {35, 0x0B},  {36, 0x0D},  {37, 0x0E},  {38, 0x0F},  {39, 0x33},  {40, 0x34},
        {41, 0x35},  {42, 0xE1},  {43, 0x31},  {44, 0x1D},  {45, 0x1B},  {46, 0x06},  {47, 0x19},  {48, 0x05},
        {49, 0x11},  {50, 0x10},  {51, 0x36},  {52, 0x37},  {53, 0x38},  {54, 0xE5},  {55, 0x55},  {56, 0xE2},
        {57, 0x2C},  {58, 0x39},  {59, 0x3A},  {60, 0x3B},  {61, 0x3C},  {62, 0x3D},  {63, 0x3E},  {64, 0x3F},
        {65, 0x40},  {66, 0x41},  {67, 0x42},  {68, 0x43},  {69, 0x53},  {70, 0x47},  {71, 0x5F},  {72, 0x60},
        {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},  {78, 0x57},  {79, 0x59},  {80, 0x5A},
        {81, 0x5B},  {82, 0x62},  {83, 0x63},  {85, 0x94},  {86, 0x64},  {87, 0x44},  {88, 0x45},  {89, 0x87},
        {90, 0x92},  {91, 0x93},  {92, 0x8A},  {93, 0x88},  {94, 0x8B},  {95, 0x8C},  {96, 0x58},  {97, 0xE4},
        {98, 0x54},  {99, 0x46},  {100, 0xE6}, {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F},
        {107, 0x4D}, {108, 0x51}, {109, 0x4E}, {110, 0x49}, {111, 0x4C}, {113, 0x7F}, {114, 0x81}, {115, 0x80},
        {116, 0x66}, {117, 0x67}, {119, 0x48}, {121, 0x85}, {122, 0x90}, {123, 0x91}, {124, 0x89}, {125, 0xE3},
        {126, 0xE7}, {127, 0x65}, {183, 0x68}, {184, 0x69}, {185, 0x6A}, {186, 0x6B}, {187, 0x6C}, {188, 0x6D},
        {189, 0x6E}, {190, 0x6F}, {191, 0x70}, {192, 0x71}, {193, 0x72}, {194, 0x73},
    };
    return table;
}

// Right-hand modifiers by X11 keycode (evdev keymap); the logical key does not tell the sides apart.
bool isRightHandKeycode(std::uint32_t keycode)
{
    // These are evdev codes plus 8, such as 54 + 8 = 62 for right Shift, so an unshifted evdev
    // code must not be passed in.
    switch (keycode) {
    case 62:   // Shift_R
    case 105:  // Control_R
    case 108:  // Alt_R
    case 134:  // Super_R
        return true;
    default:
        return false;
    }
}

QString sided(const char* base, std::uint32_t nativeScanCode)
{
    // Any code not listed as right-hand counts as left, including 0 when no scan code is known.
    return QString::fromLatin1(base) + (isRightHandKeycode(nativeScanCode) ? QStringLiteral("right") : QStringLiteral("left"));
}

QString keypadName(int key)
{
    // Qt's digit keys are consecutive, so Key_7 is offset 7 and gives "numpad7".
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        return QStringLiteral("numpad") + QChar(u'0' + (key - Qt::Key_0));
    }
    switch (key) {
    case Qt::Key_Plus: return QStringLiteral("numpadadd");
    case Qt::Key_Minus: return QStringLiteral("numpadsubtract");
    case Qt::Key_Asterisk: return QStringLiteral("numpadmultiply");
    case Qt::Key_Slash: return QStringLiteral("numpaddivide");
    // The keypad's decimal key produces a period or a comma depending on the layout; both get one
    // name.
    case Qt::Key_Period:
    case Qt::Key_Comma: return QStringLiteral("numpaddecimal");
    case Qt::Key_Enter: return QStringLiteral("numpadenter");
    case Qt::Key_Equal: return QStringLiteral("numpadequal");
    // Empty sends the caller on to specialName, so a keypad Home with Num Lock off is named
    // "home".
    default: return {};
    }
}

QString specialName(int key, std::uint32_t nativeScanCode)
{
    // The function keys are consecutive too: Key_F5 is offset 4 and gives "f5".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return QStringLiteral("f") + QString::number(key - Qt::Key_F1 + 1);
    }
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("enter");
    case Qt::Key_Escape: return QStringLiteral("escape");
    case Qt::Key_Backspace: return QStringLiteral("backspace");
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab, though it is the same key.
    case Qt::Key_Backtab: return QStringLiteral("tab");
    case Qt::Key_Delete: return QStringLiteral("delete");
    case Qt::Key_Insert: return QStringLiteral("insert");
    case Qt::Key_Home: return QStringLiteral("home");
    case Qt::Key_End: return QStringLiteral("end");
    case Qt::Key_PageUp: return QStringLiteral("pageup");
    case Qt::Key_PageDown: return QStringLiteral("pagedown");
    case Qt::Key_Left: return QStringLiteral("arrowleft");
    case Qt::Key_Right: return QStringLiteral("arrowright");
    case Qt::Key_Up: return QStringLiteral("arrowup");
    case Qt::Key_Down: return QStringLiteral("arrowdown");
    case Qt::Key_CapsLock: return QStringLiteral("capslock");
    case Qt::Key_NumLock: return QStringLiteral("numlock");
    case Qt::Key_ScrollLock: return QStringLiteral("scrolllock");
    case Qt::Key_Print: return QStringLiteral("printscreen");
    case Qt::Key_Pause: return QStringLiteral("pause");
    case Qt::Key_Menu: return QStringLiteral("contextmenu");
    case Qt::Key_AltGr: return QStringLiteral("altgraph");
    case Qt::Key_Shift: return sided("shift", nativeScanCode);
    case Qt::Key_Control: return sided("control", nativeScanCode);
    case Qt::Key_Alt: return sided("alt", nativeScanCode);
    // The side comes from the scan code here as well, not from the _L or _R in Qt's key.
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return sided("meta", nativeScanCode);
    default: return {};
    }
}

}  // namespace

QString remoteKeyName(int key, Qt::KeyboardModifiers modifiers, std::uint32_t nativeScanCode)
{
    // Must come first: the printable branch strips whitespace and would leave an empty name.
    if (key == Qt::Key_Space) {
        return QStringLiteral("space");
    }
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        // Tried before specialName, which would name the keypad's Enter "enter" instead of
        // "numpadenter".
        if (QString name = keypadName(key); !name.isEmpty()) {
            return name;
        }
    }
    if (QString name = specialName(key, nativeScanCode); !name.isEmpty()) {
        return name;
    }
    // Printable keys: Qt names them by their Unicode code point (letters by the upper-case one).
    if (key >= 0x20 && key < 0x110000) {
        // The upper limit is the end of Unicode. Qt's non-character keys start at 0x01000000, so
        // those specialName does not know fall through to the empty result.
        const char32_t codePoint = char32_t(key);
        QString label = QString::fromUcs4(&codePoint, 1).toLower();
        // Space characters other than the space bar's, such as a no-break space, end up with an
        // empty name.
        label.removeIf([](QChar c) { return c.isSpace(); });
        return label;
    }
    return {};
}

std::optional<std::uint16_t> hidUsageForEvdevCode(std::uint32_t code)
{
    const auto& table = evdevToHid();
    if (auto found = table.find(code); found != table.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::optional<std::int64_t> usbHidUsageForX11Keycode(std::uint32_t keycode)
{
    // The subtraction below is unsigned: keycode 3 would wrap round to a huge code instead of
    // going negative.
    if (keycode < x11EvdevOffset) {
        return std::nullopt;
    }
    if (std::optional<std::uint16_t> usage = hidUsageForEvdevCode(keycode - x11EvdevOffset)) {
        // A usage fits in the low 16 bits, so the OR only adds the page. Keycode 38 becomes evdev
        // 30, usage 0x04 and result 0x70004.
        return keyboardUsagePage | *usage;
    }
    return std::nullopt;
}

}  // namespace zembra
