/*
 * Feeds JSON input events to the Mac input injector and compares the desktop events that come out,
 * with fakes for the displays, access rights, session and clock. Most tests enable the injector,
 * send events and read the recorder. In send(), true means that input is still enabled, even when
 * the event was ignored, and false means that it is disabled. The later tests cover what switches
 * input off: changed displays, lost access, sleep, a new enable and destruction.
 */
#include "runner/mac_session_input.h"
#include "tests/runner/fake_desktop.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace zembra::test {
namespace {

using T = DesktopEventType;
using Json = ChannelValue;

// The order of the members matters. The injector takes the event source out of fake and refers to
// its other fakes, so fake is built first and destroyed last. The recorder stays reachable through
// fake.events, because the move changes its owner and not its address.
class MacSessionInputTest : public ::testing::Test {
protected:
    FakeDesktop fake;
    MacSessionInput input{{
        .source = std::move(fake.desktop.eventSource),
        .displays = *fake.displays,
        .access = *fake.access,
        .session = *fake.session,
        .clock = *fake.clock,
    }};

    // Enabling first releases whatever an earlier case left held, and that posts events. Clearing
    // afterwards lets each case count from zero.
    void enable()
    {
        ASSERT_TRUE(input.enable(fake.displays->mainId, true));
        events().clear();
    }
    std::vector<DesktopEvent>& events() { return fake.events->events; }
    bool send(const Json& event) { return input.send(event); }
    // Positions are fractions of the display, from 0 to 1. Press and release share one place and
    // one clock reading, so a click differs from the last just by what the caller changed.
    void click(int button, double x, double y)
    {
        send({{"type", "MouseDown"}, {"x", x}, {"y", y}, {"button", button}});
        send({{"type", "MouseUp"}, {"x", x}, {"y", y}, {"button", button}});
    }
    // The usage carries its HID page in the upper 16 bits: 0x70004 is usage 0x04 on the keyboard
    // page 0x07.
    static Json key(const char* type, std::int64_t usage) { return {{"type", type}, {"usbHidUsage", usage}}; }
};

// Where posts is false, expected is not read and the pointer must stay where it was.
struct PointCase {
    const char* name;
    DisplayBounds bounds;
    Json event;
    bool posts;
    DisplayPoint expected;
};

TEST_F(MacSessionInputTest, MapsAndClampsPositionsOntoTheDisplay)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const DisplayBounds main{0, 0, 1440, 900};
    const DisplayBounds offset{1920, 120, 800, 600};
    // A fraction is clamped to 0..1 and scaled by the size less one, so that 1 lands on the last
    // column and not past it. On 1440 points, 0.5 gives 0.5 * 1439 = 719.5. On the offset display,
    // x = 1 gives 1920 + 799 = 2719 and y = 1 gives 120 + 599 = 719. Values that are not finite
    // numbers are refused instead of clamped.
    const PointCase cases[] = {
        {"centre", main, {{"x", 0.5}, {"y", 0.5}}, true, {719.5, 449.5}},
        {"below zero is the left edge", main, {{"x", -3}, {"y", 0}}, true, {0, 0}},
        {"above one is the last column", main, {{"x", 7}, {"y", 1}}, true, {1439, 899}},
        {"integers count as numbers", main, {{"x", 1}, {"y", 0}}, true, {1439, 0}},
        {"origin of a display right of another", offset, {{"x", 0}, {"y", 1}}, true, {1920, 719}},
        {"far corner of that display", offset, {{"x", 1}, {"y", 1}}, true, {2719, 719}},
        {"NaN x", main, {{"x", nan}, {"y", 0.5}}, false, {}},
        {"infinite y", main, {{"x", 0.5}, {"y", inf}}, false, {}},
        {"text x", main, {{"x", "0.5"}, {"y", 0.5}}, false, {}},
        {"flag y", main, {{"x", 0.5}, {"y", true}}, false, {}},
        {"missing y", main, {{"x", 0.5}}, false, {}},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bounds are set before enable(), which reads them. Changing them under an enabled
        // injector would make the next send() disable it.
        fake.displays->bounds[7] = c.bounds;
        enable();
        DisplayPoint before = input.pointer();
        Json event = c.event;
        event["type"] = "MouseMove";
        // The answer is true for the refused positions too, since input stays enabled.
        EXPECT_TRUE(send(event));
        if (c.posts) {
            ASSERT_EQ(events().size(), 1u);
            EXPECT_EQ(events()[0].type, T::mouseMoved);
            EXPECT_EQ(events()[0].location, c.expected);
            EXPECT_EQ(input.pointer(), c.expected);
        } else {
            EXPECT_TRUE(events().empty());
            EXPECT_EQ(input.pointer(), before);
        }
    }
}

TEST_F(MacSessionInputTest, PointerStartsAtTheDisplaysOriginUntilAnEventMovesIt)
{
    fake.displays->bounds[7] = {1920, 120, 800, 600};
    enable();
    // With no position in the event, the wheel is posted at the current pointer, which shows where
    // that starts: the display's origin and not 0, 0.
    send({{"type", "MouseWheel"}, {"delta_y", 10}});
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].location, (DisplayPoint{1920, 120}));
}

// The clock moves by 0.2 between the first clicks, inside the fake's double-click interval of 0.5,
// so they count 1, 2, 3. The fourth stays at 3, which is the highest count. Offsets are divided by
// 1439 because positions are scaled by the width less one: 3.0 / 1439 is three points.
TEST_F(MacSessionInputTest, CountsClicksByTimeAndDistancePerButton)
{
    enable();
    click(0, 0.5, 0.5);
    fake.clock->now += 0.2;
    click(0, 0.5, 0.5);
    fake.clock->now += 0.2;
    click(0, 0.5, 0.5);
    fake.clock->now += 0.2;
    click(0, 0.5, 0.5);
    // Three points (well within 4) away: still the same multi-click.
    fake.clock->now += 0.2;
    click(0, 0.5 + 3.0 / 1439, 0.5);
    // Five points away: a new click.
    fake.clock->now += 0.2;
    click(0, 0.5 + 8.0 / 1439, 0.5);
    // After the double-click interval: a new click.
    fake.clock->now += 0.6;
    click(0, 0.5 + 8.0 / 1439, 0.5);
    // The right button has a history of its own.
    fake.clock->now += 0.1;
    click(2, 0.5 + 8.0 / 1439, 0.5);
    const std::int64_t expected[] = {1, 2, 3, 3, 3, 1, 1, 1};
    // Each click posts a press at index 2 * i and its release at 2 * i + 1, and both carry the
    // same count. The right-button click is the eighth, at 14 and 15.
    ASSERT_EQ(events().size(), 2 * std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events()[2 * i].clickState, expected[i]);
        EXPECT_EQ(events()[2 * i + 1].clickState, expected[i]);
    }
    EXPECT_EQ(events()[14].type, T::rightMouseDown);
    EXPECT_EQ(events()[15].type, T::rightMouseUp);
    EXPECT_EQ(events()[15].button, DesktopMouseButton::right);
}

// The button is kept as JSON so that a fraction and a text can stand beside the integers.
struct ButtonCase {
    Json button;
    bool posts;
    DesktopEventType press;
    DesktopEventType release;
    DesktopMouseButton desktopButton;
};

// Index 1 is the middle button and 2 the right one. Other indices, fractions and text post nothing
// but are still answered with true.
TEST_F(MacSessionInputTest, MapsButtonIndicesAndIgnoresOthers)
{
    const ButtonCase cases[] = {
        {0, true, T::leftMouseDown, T::leftMouseUp, DesktopMouseButton::left},
        {1, true, T::otherMouseDown, T::otherMouseUp, DesktopMouseButton::center},
        {2, true, T::rightMouseDown, T::rightMouseUp, DesktopMouseButton::right},
        {3, false, {}, {}, {}},
        {4, false, {}, {}, {}},
        {-1, false, {}, {}, {}},
        {1.5, false, {}, {}, {}},
        {"0", false, {}, {}, {}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.button.dump());
        enable();
        EXPECT_TRUE(send({{"type", "MouseDown"}, {"x", 0.1}, {"y", 0.2}, {"button", c.button}}));
        EXPECT_TRUE(send({{"type", "MouseUp"}, {"x", 0.1}, {"y", 0.2}, {"button", c.button}}));
        if (!c.posts) {
            EXPECT_TRUE(events().empty());
            continue;
        }
        ASSERT_EQ(events().size(), 2u);
        EXPECT_EQ(events()[0].type, c.press);
        EXPECT_EQ(events()[1].type, c.release);
        EXPECT_EQ(events()[0].button, c.desktopButton);
        // The same scaling as for moves: 0.1 * 1439 = 143.9 and 0.2 * 899 = 179.8.
        EXPECT_EQ(events()[0].location, (DisplayPoint{0.1 * 1439, 0.2 * 899}));
    }
}

TEST_F(MacSessionInputTest, IgnoresUnpairedPressesAndReleases)
{
    enable();
    // No press came before, so there is nothing to release.
    send({{"type", "MouseUp"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    EXPECT_TRUE(events().empty());
    send({{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    // The button is already down, so this second press is dropped and the count below stays at 1.
    send({{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    EXPECT_EQ(events().size(), 1u);
    // Without "button" the pointer moves but nothing is posted.
    EXPECT_TRUE(send({{"type", "MouseDown"}, {"x", 0.0}, {"y", 0.0}}));
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(input.pointer(), (DisplayPoint{0, 0}));
}

TEST_F(MacSessionInputTest, MovesBecomeDragsOfTheLowestHeldButton)
{
    enable();
    // Returns a copy, because the next call clears the list the event came from. If nothing was
    // posted, at(0) throws and the test fails.
    auto move = [this] {
        events().clear();
        send({{"type", "MouseMove"}, {"x", 0.3}, {"y", 0.3}});
        return events().at(0);
    };
    EXPECT_EQ(move().type, T::mouseMoved);
    send({{"type", "MouseDown"}, {"x", 0.3}, {"y", 0.3}, {"button", 2}});
    DesktopEvent rightDrag = move();
    EXPECT_EQ(rightDrag.type, T::rightMouseDragged);
    EXPECT_EQ(rightDrag.button, DesktopMouseButton::right);
    // Buttons 0 and 2 are both held now. The lower index decides, so the drag changes from right
    // to left although the right button went down first.
    send({{"type", "MouseDown"}, {"x", 0.3}, {"y", 0.3}, {"button", 0}});
    EXPECT_EQ(move().type, T::leftMouseDragged);
    send({{"type", "MouseUp"}, {"x", 0.3}, {"y", 0.3}, {"button", 0}});
    send({{"type", "MouseUp"}, {"x", 0.3}, {"y", 0.3}, {"button", 2}});
    DesktopEvent plain = move();
    EXPECT_EQ(plain.type, T::mouseMoved);
    // With the buttons up again, a move carries no click count.
    EXPECT_EQ(plain.clickState, 0);
    send({{"type", "MouseDown"}, {"x", 0.3}, {"y", 0.3}, {"button", 1}});
    EXPECT_EQ(move().type, T::otherMouseDragged);
}

// The delta is JSON so that text and null can be tried; pixels is read just for the cases that
// post.
struct WheelCase {
    Json delta;
    bool posts;
    std::int32_t pixels;
};

TEST_F(MacSessionInputTest, RoundsNegatesAndLimitsTheWheel)
{
    // The delta is rounded with halves away from zero, negated and limited to 1000 either way: 2.5
    // becomes 3 and then -3. A delta that rounds to zero, such as 0.4 or -0.49, posts nothing. The
    // limit also holds for 1e300, far outside a 32-bit integer, while infinity is refused like
    // text.
    const WheelCase cases[] = {
        {2.5, true, -3},      {-2.5, true, 3},     {0.4, false, 0},   {-0.49, false, 0}, {5000, true, -1000},
        {-5000, true, 1000},  {1e300, true, -1000}, {120, true, -120}, {"3", false, 0},  {nullptr, false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const WheelCase& c : cases) {
        SCOPED_TRACE(c.delta.dump());
        enable();
        EXPECT_TRUE(send({{"type", "MouseWheel"}, {"x", 0.25}, {"y", 0.75}, {"delta_y", c.delta}}));
        if (!c.posts) {
            EXPECT_TRUE(events().empty());
            continue;
        }
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].type, T::scrollWheel);
        EXPECT_EQ(events()[0].scrollPixels, c.pixels);
        EXPECT_EQ(events()[0].location, (DisplayPoint{0.25 * 1439, 0.75 * 899}));
    }
}

TEST_F(MacSessionInputTest, WheelWithoutAPositionKeepsThePointer)
{
    enable();
    send({{"type", "MouseMove"}, {"x", 1}, {"y", 1}});
    // The x is text and y is missing, so the position is ignored but the scroll is not. It lands
    // where the move before it left the pointer.
    send({{"type", "MouseWheel"}, {"x", "left"}, {"delta_y", -10}});
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1].location, (DisplayPoint{1439, 899}));
}

// The sizes catch a row added or lost, and the spot checks a shifted one. The keys here are bare
// usage ids such as 0x04, without the page that events carry. Usages 0x31 and 0x32 both map to
// code 42.
TEST_F(MacSessionInputTest, KeyTablesHoldEveryRow)
{
    EXPECT_EQ(MacSessionInput::keyCodes().size(), 101u);
    EXPECT_EQ(MacSessionInput::modifiers().size(), 8u);
    const std::pair<int, std::uint16_t> spots[] = {
        {0x04, 0},   {0x1D, 6},   {0x27, 29},  {0x2C, 49},  {0x31, 42},  {0x32, 42},  {0x38, 44},
        {0x3A, 122}, {0x45, 111}, {0x4A, 115}, {0x52, 126}, {0x58, 76},  {0x62, 82},  {0x63, 65},
        {0x64, 10},  {0x67, 81},  {0xE0, 59},  {0xE7, 54},
    };
    for (auto [usage, code] : spots) {
        EXPECT_EQ(MacSessionInput::keyCodes().at(usage), code) << usage;
    }
}

// Events are compared whole, so a field that a case does not name must hold its default.
struct KeyCase {
    const char* name;
    std::vector<Json> sent;
    std::vector<DesktopEvent> expected;
};

// The three helpers build the expected events. Ordinary keys give keyDown and keyUp, while
// modifiers give flagsChanged for press and release alike, with keyDown telling the two apart. The
// flags are those in force after the change, so releasing the last shift carries 0.
TEST_F(MacSessionInputTest, PostsKeysWithAutorepeatAndModifierFlags)
{
    auto down = [](std::uint16_t code, DesktopEventFlags flags = 0, bool repeat = false) {
        return DesktopEvent{.type = T::keyDown, .keyCode = code, .keyDown = true, .autorepeat = repeat, .flags = flags};
    };
    auto up = [](std::uint16_t code, DesktopEventFlags flags = 0) {
        return DesktopEvent{.type = T::keyUp, .keyCode = code, .flags = flags};
    };
    auto flagsChanged = [](std::uint16_t code, bool pressed, DesktopEventFlags flags) {
        return DesktopEvent{.type = T::flagsChanged, .keyCode = code, .keyDown = pressed, .flags = flags};
    };
    // A second press of a held key is an autorepeat, but a held modifier posts nothing more.
    // Releasing left shift (code 56) keeps the flag while right shift (code 60) is down. Held keys
    // are known by their code: 0x70031 and 0x70032 both give 42, so the second counts as a repeat.
    // Usages that are off the keyboard page, missing from the table, negative, fractional or text
    // are ignored; 458756.5 is 0x70004 plus a half.
    const KeyCase cases[] = {
        {"a held repeats", {key("KeyDown", 0x70004), key("KeyDown", 0x70004), key("KeyUp", 0x70004)},
         {down(0), down(0, 0, true), up(0)}},
        {"shift pressed twice posts once", {key("KeyDown", 0x700E1), key("KeyDown", 0x700E1)},
         {flagsChanged(56, true, shiftFlag)}},
        {"shift then a",
         {key("KeyDown", 0x700E1), key("KeyDown", 0x70004), key("KeyUp", 0x70004), key("KeyUp", 0x700E1)},
         {flagsChanged(56, true, shiftFlag), down(0, shiftFlag), up(0, shiftFlag), flagsChanged(56, false, 0)}},
        {"both shifts share a flag", {key("KeyDown", 0x700E1), key("KeyDown", 0x700E5), key("KeyUp", 0x700E1)},
         {flagsChanged(56, true, shiftFlag), flagsChanged(60, true, shiftFlag), flagsChanged(56, false, shiftFlag)}},
        {"control option command",
         {key("KeyDown", 0x700E0), key("KeyDown", 0x700E6), key("KeyDown", 0x700E3), key("KeyDown", 0x7002C)},
         {flagsChanged(59, true, controlFlag), flagsChanged(61, true, controlFlag | optionFlag),
          flagsChanged(55, true, controlFlag | optionFlag | commandFlag),
          down(49, controlFlag | optionFlag | commandFlag)}},
        {"release without press", {key("KeyUp", 0x70004), key("KeyUp", 0x700E1)}, {}},
        {"caps lock is not in the table", {key("KeyDown", 0x70039)}, {}},
        {"consumer page", {key("KeyDown", 0xC00E9)}, {}},
        {"usage id alone without page", {key("KeyDown", 0x04)}, {}},
        {"usage as text", {{{"type", "KeyDown"}, {"usbHidUsage", "0x70004"}}}, {}},
        {"usage as fraction", {{{"type", "KeyDown"}, {"usbHidUsage", 458756.5}}}, {}},
        {"negative usage", {key("KeyDown", -0x70004)}, {}},
        {"no usage, only the key name", {{{"type", "KeyDown"}, {"key", "a"}}}, {}},
        {"hash and backslash share a code", {key("KeyDown", 0x70031), key("KeyDown", 0x70032)},
         {down(42), down(42, 0, true)}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        enable();
        for (const Json& event : c.sent) {
            EXPECT_TRUE(send(event));
        }
        EXPECT_EQ(events(), c.expected);
        // Lets go of keys the case left down, such as shift. The events this posts are cleared by
        // the next enable().
        input.release();
    }
}

TEST_F(MacSessionInputTest, TypesTextOfAtMostTheLimitAsOnePair)
{
    struct TextCase {
        const char* name;
        QString text;
        bool types;
    };
    // One character beyond the 16-bit range, which takes two UTF-16 units. The limit counts units,
    // so 2048 of them make exactly 4096 and one more x is too long.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const TextCase cases[] = {
        {"short", QString::fromUtf8("èé€Ж"), true},
        {"exactly the limit", QString(4096, u'x'), true},
        {"one unit over", QString(4097, u'x'), false},
        {"astral characters at the limit", emoji.repeated(2048), true},
        {"astral characters over the limit", emoji.repeated(2048) + u'x', false},
        {"empty", QString(), false},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        enable();
        // Text that is empty or over the limit is dropped whole, not cut, and the answer is still
        // true.
        EXPECT_TRUE(send({{"type", "TextInput"}, {"text", c.text.toStdString()}}));
        if (!c.types) {
            EXPECT_TRUE(events().empty());
            continue;
        }
        ASSERT_EQ(events().size(), 2u);
        std::u16string units(reinterpret_cast<const char16_t*>(c.text.utf16()), std::size_t(c.text.size()));
        EXPECT_EQ(events()[0].type, T::keyDown);
        EXPECT_TRUE(events()[0].keyDown);
        EXPECT_EQ(events()[1].type, T::keyUp);
        EXPECT_EQ(events()[0].keyCode, 0);
        EXPECT_EQ(events()[0].text, units);
        // The release repeats the full text of the press.
        EXPECT_EQ(events()[1].text, units);
    }
    enable();
    // A number in place of the text, or no text at all, is ignored in the same way.
    EXPECT_TRUE(send({{"type", "TextInput"}, {"text", 12}}));
    EXPECT_TRUE(send({{"type", "TextInput"}}));
    EXPECT_TRUE(events().empty());
}

TEST_F(MacSessionInputTest, TextCarriesTheHeldModifiers)
{
    enable();
    send(key("KeyDown", 0x700E3));
    send({{"type", "TextInput"}, {"text", "c"}});
    // One event for the command key and two for the text, so index 1 is the press of the text
    // pair.
    ASSERT_EQ(events().size(), 3u);
    EXPECT_EQ(events()[1].flags, commandFlag);
}

// Holds a button, a modifier and a key, then sends the release event. It must post one release for
// each of the three, with the button first, and leave the injector enabled.
TEST_F(MacSessionInputTest, ReleaseLetsGoOfEverythingAndStaysEnabled)
{
    enable();
    send({{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    send({{"type", "MouseMove"}, {"x", 0.6}, {"y", 0.6}});
    send(key("KeyDown", 0x700E1));
    send(key("KeyDown", 0x70004));
    events().clear();
    EXPECT_TRUE(send({{"type", "ReleaseMacInput"}}));
    ASSERT_EQ(events().size(), 3u);
    EXPECT_EQ(events()[0].type, T::leftMouseUp);
    // The release carries the click count of its press, and it goes out at the moved pointer, not
    // where the press was.
    EXPECT_EQ(events()[0].clickState, 1);
    EXPECT_EQ(events()[0].location, input.pointer());
    int keyUps = 0;
    int flagReleases = 0;
    // The key and the modifier may be released in either order, so they are counted instead of
    // matched by index.
    for (std::size_t i = 1; i < 3; ++i) {
        keyUps += events()[i].type == T::keyUp && events()[i].keyCode == 0;
        flagReleases += events()[i].type == T::flagsChanged && events()[i].keyCode == 56 && !events()[i].keyDown;
    }
    EXPECT_EQ(keyUps, 1);
    EXPECT_EQ(flagReleases, 1);
    // Whichever comes last, no modifier is left down by then.
    EXPECT_EQ(events().back().flags, 0u);
    // Nothing held any more, the click history is gone, and input is still on.
    events().clear();
    // A second release finds nothing held, so it has nothing to post.
    EXPECT_TRUE(send({{"type", "ReleaseMacInput"}}));
    EXPECT_TRUE(events().empty());
    click(0, 0.6, 0.6);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[0].clickState, 1);
    EXPECT_EQ(input.display(), std::optional<std::uint32_t>(7));
}

TEST_F(MacSessionInputTest, MalformedEventsAnswerTrueAndPostNothing)
{
    enable();
    // Missing or non-text types, a type in the wrong letter case, an unknown type, and values that
    // are not objects at all. None of them may switch input off, which the display check after the
    // loop confirms.
    const Json cases[] = {
        Json::object(), {{"x", 0.5}}, {{"type", 5}}, {{"type", nullptr}}, {{"type", "mousemove"}},
        {{"type", "Unknown"}, {"x", 0.5}, {"y", 0.5}}, Json::array({1, 2}), "MouseMove",
    };
    for (const Json& event : cases) {
        EXPECT_TRUE(send(event)) << event.dump();
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(input.display(), std::optional<std::uint32_t>(7));
}

// The change is applied to the fakes while the injector is enabled and holding input.
struct InvalidCase {
    const char* name;
    std::function<void(FakeDesktop&)> change;
};

TEST_F(MacSessionInputTest, AnInvalidSessionReleasesAndDisablesInput)
{
    const InvalidCase cases[] = {
        {"bounds changed", [](FakeDesktop& f) { f.displays->bounds[7] = {0, 0, 1920, 1080}; }},
        {"display moved", [](FakeDesktop& f) { f.displays->bounds[7] = {10, 0, 1440, 900}; }},
        {"main display changed", [](FakeDesktop& f) {
             f.displays->mainId = 8;
             f.displays->bounds[8] = {0, 0, 1440, 900};
         }},
        {"display gone", [](FakeDesktop& f) { f.displays->bounds.erase(7); }},
        {"access revoked", [](FakeDesktop& f) { f.access->input = false; }},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its fakes and ends with input disabled, so it gets a set of its own. It
        // is declared before the injector, which refers to it and must be destroyed first.
        FakeDesktop local;
        MacSessionInput session({.source = std::move(local.desktop.eventSource), .displays = *local.displays,
                                 .access = *local.access, .session = *local.session, .clock = *local.clock});
        ASSERT_TRUE(session.enable(7, false));
        session.send({{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}});
        session.send(key("KeyDown", 0x700E0));
        local.events->events.clear();
        c.change(local);
        // The change is noticed inside this send(): it releases the held button and the control
        // key, disables input and answers false. The move itself is not posted.
        EXPECT_FALSE(session.send({{"type", "MouseMove"}, {"x", 0.1}, {"y", 0.1}}));
        ASSERT_EQ(local.events->events.size(), 2u);
        EXPECT_EQ(local.events->events[0].type, T::rightMouseUp);
        // The button is let go at the last pointer position, computed from the old bounds: 0.5 *
        // 1439 = 719.5. The rejected 0.1 does not move it.
        EXPECT_EQ(local.events->events[0].location, (DisplayPoint{719.5, 449.5}));
        EXPECT_EQ(local.events->events[1].type, T::flagsChanged);
        EXPECT_FALSE(session.display());
        local.events->events.clear();
        // Input is off and nothing is held any more, so a second attempt releases nothing again.
        EXPECT_FALSE(session.send({{"type", "MouseMove"}, {"x", 0.1}, {"y", 0.1}}));
        EXPECT_TRUE(local.events->events.empty());
    }
}

TEST_F(MacSessionInputTest, ALaterEnableReadsTheNewBounds)
{
    enable();
    fake.displays->bounds[7] = {0, 0, 1920, 1080};
    // New bounds are not taken over on the fly. This send() disables input, and the enable below
    // reads the new size, so that 1, 1 then maps to 1919, 1079.
    EXPECT_FALSE(send({{"type", "MouseMove"}, {"x", 1}, {"y", 1}}));
    ASSERT_TRUE(input.enable(7, false));
    EXPECT_TRUE(send({{"type", "MouseMove"}, {"x", 1}, {"y", 1}}));
    EXPECT_EQ(events().back().location, (DisplayPoint{1919, 1079}));
}

TEST_F(MacSessionInputTest, DisabledInputAnswersFalseAndPostsNothing)
{
    EXPECT_FALSE(send({{"type", "MouseMove"}, {"x", 0.5}, {"y", 0.5}}));
    // An empty object is answered with true while input is enabled, so false here comes from the
    // disabled state alone.
    EXPECT_FALSE(send(Json::object()));
    EXPECT_TRUE(events().empty());
}

// One attempt to enable: setUp prepares the fakes, display and requireActive are the arguments,
// and the rest is the expected outcome. withSource comes last with a default, so just the case
// without an event source has to name it.
struct EnableCase {
    const char* name;
    std::function<void(FakeDesktop&)> setUp;
    std::optional<std::uint32_t> display;
    bool requireActive;
    bool enabled;
    int accessRequests;
    bool withSource = true;
};

// Display 8 has bounds but is refused because it is not the main one. An inactive application
// matters only when requireActive is true. Missing posting access leads to one request, and
// enabling still fails. Resigning or going to sleep blocks enabling until the session or the
// application reports that it is active again.
TEST_F(MacSessionInputTest, EnableChecksEveryCondition)
{
    const EnableCase cases[] = {
        {"main display", [](FakeDesktop&) {}, 7, true, true, 0},
        {"no display", [](FakeDesktop&) {}, std::nullopt, false, false, 0},
        {"another display", [](FakeDesktop& f) { f.displays->bounds[8] = {0, 0, 800, 600}; }, 8, false, false, 0},
        {"inactive application, active required", [](FakeDesktop& f) { f.session->active = false; }, 7, true, false,
         0},
        {"inactive application, automatic", [](FakeDesktop& f) { f.session->active = false; }, 7, false, true, 0},
        {"no event-posting access asks once", [](FakeDesktop& f) { f.access->input = false; }, 7, false, false, 1},
        {"no event source", [](FakeDesktop&) {}, 7, false, false, 0, false},
        {"display below one point", [](FakeDesktop& f) { f.displays->bounds[7] = {0, 0, 0.5, 900}; }, 7, false,
         false, 0},
        {"session resigned", [](FakeDesktop& f) { f.session->fire(SessionNotification::sessionDidResignActive); },
         7, false, false, 0},
        {"machine went to sleep", [](FakeDesktop& f) { f.session->fire(SessionNotification::willSleep); }, 7, false,
         false, 0},
        {"session became active again",
         [](FakeDesktop& f) {
             f.session->fire(SessionNotification::willSleep);
             f.session->fire(SessionNotification::sessionDidBecomeActive);
         },
         7, false, true, 0},
        {"application became active again",
         [](FakeDesktop& f) {
             f.session->fire(SessionNotification::sessionDidResignActive);
             f.session->fire(SessionNotification::applicationDidBecomeActive);
         },
         7, false, true, 0},
    };
    for (const EnableCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop local;
        if (!c.withSource) {
            // This destroys the recorder, so local.events must not be read from here on. The
            // injector is then given a null source.
            local.desktop.eventSource.reset();
        }
        MacSessionInput session({.source = std::move(local.desktop.eventSource), .displays = *local.displays,
                                 .access = *local.access, .session = *local.session, .clock = *local.clock});
        // After the injector exists, so that its observers see the notifications.
        c.setUp(local);
        EXPECT_EQ(session.enable(c.display, c.requireActive), c.enabled);
        // A display is set exactly when enabling succeeded, so display() doubles as the test for
        // being enabled.
        EXPECT_EQ(session.display().has_value(), c.enabled);
        EXPECT_EQ(local.access->inputRequests, c.accessRequests);
    }
}

TEST_F(MacSessionInputTest, EveryEnableFirstReleasesAndDisables)
{
    enable();
    send({{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    send(key("KeyDown", 0x70004));
    events().clear();
    // Enabling without a display fails, yet the button and the key held from before are released
    // first. Those are the two events counted below.
    EXPECT_FALSE(input.enable(std::nullopt, false));
    EXPECT_EQ(events().size(), 2u);
    EXPECT_FALSE(input.display());
}

TEST_F(MacSessionInputTest, SleepReleasesHeldInputAndDisables)
{
    enable();
    send(key("KeyDown", 0x700E1));
    events().clear();
    // The release happens inside the notification, without waiting for another send() as a changed
    // display does.
    fake.session->fire(SessionNotification::willSleep);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].type, T::flagsChanged);
    EXPECT_FALSE(input.display());
}

// The inner block ends the injector's life while the fakes live on, so the observer list can be
// read afterwards. A handler left in it would refer to a destroyed object.
TEST(MacSessionInputLifetime, TearDownRemovesObserversAndPostsNothing)
{
    FakeDesktop fake;
    RecordingEventSource* events = fake.events;
    {
        MacSessionInput input({.source = std::move(fake.desktop.eventSource), .displays = *fake.displays,
                               .access = *fake.access, .session = *fake.session, .clock = *fake.clock});
        // The observers are registered on construction, before input is enabled.
        EXPECT_EQ(fake.session->observers.size(), 4u);
        ASSERT_TRUE(input.enable(7, false));
        input.send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
        // Read inside the block because the recorder belongs to the injector by now, and events
        // must not be followed once that is gone.
        EXPECT_EQ(events->events.size(), 1u);
    }
    EXPECT_TRUE(fake.session->observers.empty());
}

}  // namespace
}  // namespace zembra::test
