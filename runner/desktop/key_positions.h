#pragma once

#include <cstdint>
#include <map>

namespace zembra {

struct KeyPosition {
    // The X keycode of the position under the evdev rules; the kernel's evdev code is 8 less.
    unsigned evdevKeycode;
    // The key's symbol on a US layout, for X servers without evdev keycodes.
    unsigned long keysym;
};

// Virtual key code (physical position) to that position's keycode.
const std::map<std::uint16_t, KeyPosition>& keyPositions();

// The keysym that types `codePoint`; 0 for control characters, which have no text form.
unsigned long keysymFor(char32_t codePoint);

}  // namespace zembra
