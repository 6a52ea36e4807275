/*
 * Checks two key translations against tables: Qt key, modifiers and X11 keycode to a name, and X11
 * keycode to a USB HID usage. The last test compares the second translation with the injector's
 * own key map, so the two cannot drift apart unnoticed.
 */
#include "app/services/input/remote_key_mapping.h"

#include "runner/mac_session_input.h"

#include <gtest/gtest.h>

#include <set>

namespace zembra {
namespace {

// The keycode settles what the Qt key leaves open: Key_Shift is "shiftleft" at 50 and "shiftright"
// at 62. Letters stay lower case even with Shift, and a key without a name gives an empty string.
TEST(RemoteKeyName, NamesAsTheWireWantsThem)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::uint32_t keycode;
        const char* name;
    };
    const Case cases[] = {
        {Qt::Key_Space, {}, 65, "space"},
        {Qt::Key_A, {}, 38, "a"},
        {Qt::Key_A, Qt::ShiftModifier, 38, "a"},
        {Qt::Key_Exclam, Qt::ShiftModifier, 10, "!"},
        {Qt::Key_1, {}, 10, "1"},
        {Qt::Key_Agrave, {}, 48, "\u00e0"},
        {Qt::Key_Return, {}, 36, "enter"},
        {Qt::Key_Escape, {}, 9, "escape"},
        {Qt::Key_Left, {}, 113, "arrowleft"},
        {Qt::Key_PageDown, {}, 117, "pagedown"},
        {Qt::Key_F11, {}, 95, "f11"},
        {Qt::Key_Shift, {}, 50, "shiftleft"},
        {Qt::Key_Shift, {}, 62, "shiftright"},
        {Qt::Key_Control, {}, 105, "controlright"},
        {Qt::Key_Alt, {}, 64, "altleft"},
        {Qt::Key_Meta, {}, 133, "metaleft"},
        {Qt::Key_7, Qt::KeypadModifier, 79, "numpad7"},
        {Qt::Key_Enter, Qt::KeypadModifier, 104, "numpadenter"},
        {Qt::Key_unknown, {}, 0, ""},
        {0, {}, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remoteKeyName(c.key, c.modifiers, c.keycode), QString::fromUtf8(c.name)) << c.key;
    }
}

TEST(UsbHidUsage, PhysicalKeysOfTheKeyboardPage)
{
    struct Case {
        std::uint32_t keycode;
        std::optional<std::int64_t> usage;
    };
    // The upper 16 bits hold the HID page, 7 for the keyboard, and the lower 16 the key: 0x70004
    // is usage 4 on page 7. X11 keycodes are the kernel's plus 8, so 38 is kernel key 30, and
    // values below 8 stand for no key.
    const Case cases[] = {
        {38, 0x70004},  // a
        {52, 0x7001D},  // z (the position, whatever the layout prints on it)
        {10, 0x7001E},  // 1
        {19, 0x70027},  // 0
        {36, 0x70028},  // Return
        {9, 0x70029},   // Escape
        {65, 0x7002C},  // space
        {94, 0x70064},  // the key beside left Shift on ISO keyboards
        {37, 0x700E0},  // Control_L
        {134, 0x700E7}, // Super_R
        {125, 0x70067}, // keypad equals
        {0, std::nullopt},
        {7, std::nullopt},
        {8, std::nullopt},
        {255, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usbHidUsageForX11Keycode(c.keycode), c.usage) << c.keycode;
    }
}

TEST(UsbHidUsage, ReachesEveryKeyTheInjectorKnows)
{
    std::set<int> reachable;
    for (std::uint32_t keycode = 8; keycode < 256; ++keycode) {
        if (std::optional<std::int64_t> usage = usbHidUsageForX11Keycode(keycode)) {
            // The page is checked before it is cut off, because the injector's map is keyed by the
            // bare usage.
            ASSERT_EQ(*usage & ~std::int64_t(0xFFFF), 0x70000);
            reachable.insert(int(*usage & 0xFFFF));
        }
    }
    // The injector's codes that some keycode leads to. A usage no keycode produces still passes
    // below if another usage reaches the same code.
    std::set<std::uint16_t> reachableCodes;
    for (int usage : reachable) {
        if (auto code = MacSessionInput::keyCodes().find(usage); code != MacSessionInput::keyCodes().end()) {
            reachableCodes.insert(code->second);
        }
    }
    for (const auto& [usage, code] : MacSessionInput::keyCodes()) {
        // Backslash and non-US hash are one physical key to the kernel; both land on the same code.
        EXPECT_TRUE(reachable.contains(usage) || reachableCodes.contains(code)) << std::hex << usage;
    }
    // Only 0x31 is ever produced, so an entry for 0x32 passes the loop through its shared code
    // alone.
    EXPECT_FALSE(reachable.contains(0x32));
    EXPECT_TRUE(reachable.contains(0x31));
}

}  // namespace
}  // namespace zembra
