#pragma once

#include <QString>
#include <Qt>
#include <cstdint>
#include <optional>

namespace zembra {

// The key as a remote key message names it: "space" for the space bar, otherwise the key's label in
// lower case without whitespace ("a", "enter", "arrowleft", "shiftleft", "numpad7"). The label comes
// from the logical key (`key`, with `modifiers` telling the keypad apart); `nativeScanCode` only tells
// left from right for the modifier keys. Empty when the key has no label.
QString remoteKeyName(int key, Qt::KeyboardModifiers modifiers, std::uint32_t nativeScanCode);

// The USB HID usage (page 7 in the upper 16 bits) of the physical key behind an X11 keycode, as the
// receiver's injector reads "usbHidUsage"; none for a key the keyboard page has no usage for.
std::optional<std::int64_t> usbHidUsageForX11Keycode(std::uint32_t keycode);

// The same from a Linux evdev key code (the X11 keycode less 8 under the evdev keymap).
std::optional<std::uint16_t> hidUsageForEvdevCode(std::uint32_t code);

}  // namespace zembra
