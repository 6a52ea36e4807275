// gtest before any X11 header: Xlib's macros (None, Bool) break its templates.
#include <gtest/gtest.h>

#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "runner/desktop/x11/x11_connection.h"
#include "runner/desktop/x11/x11_event_source.h"
#include "runner/desktop/x11_desktop.h"
#include "runner/mac_session_input.h"
#include "tests/runner/xvfb.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <algorithm>
#include <poll.h>

// After gtest: Xlib's macros (None, …) would break its headers.
#include "tests/support/x11_input_probe.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

// Size of the virtual screen. The server, the probe and the expected coordinates below all depend
// on it, so changing it means recalculating the pointer positions.
constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

// The keycodes with no symbol at all: what the injector binds characters outside the keymap to.
std::size_t spareKeycodes(Display* display)
{
    // Counts from the server's keymap as it is at the moment of the call. A keycode that the
    // injector has bound for a character no longer counts as spare, so callers take the number
    // before sending text.
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    std::size_t spares = 0;
    // The range from the server is inclusive at both ends.
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        int perKeycode = 0;
        KeySym* symbols = XGetKeyboardMapping(display, KeyCode(keycode), 1, &perKeycode);
        // A keycode counts when none of its levels has a symbol; the bool adds 0 or 1.
        spares += std::all_of(symbols, symbols + perKeycode, [](KeySym symbol) { return symbol == NoSymbol; });
        // Xlib allocates the list anew for each keycode, and the caller has to free it.
        XFree(symbols);
    }
    return spares;
}

// `count` distinct CJK ideographs, none of them in the keymap.
QString ideographs(std::size_t count)
{
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        // The characters run upwards from U+4E00, and each fits in one UTF-16 unit, so a QChar is
        // enough. The order lets a test work out which character belongs to which press.
        text += QChar(char16_t(0x4E00 + i));
    }
    return text;
}

// Puts an injector and a listening probe on the same private X server. Events sent through `input`
// travel through the server and are read back by `probe` as an ordinary client would receive them.
class X11DesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the desktop and the probe need the running server, and the probe has
        // to be ready before the injector sends, or the first events would be missed.
        ASSERT_TRUE(xvfb.started());
        desktop = createX11Desktop(xvfb.name());
        // Checked here because the event source is moved into the injector further down and is
        // gone from `desktop` afterwards. The other services stay there and are used by both the
        // injector and the tests.
        ASSERT_TRUE(desktop.eventSource);
        probe = std::make_unique<X11InputProbe>(xvfb.name(), screenWidth, screenHeight);
        ASSERT_TRUE(probe->ready());
        input = std::make_unique<MacSessionInput>(MacSessionInput::Options{
            .source = std::move(desktop.eventSource),
            .displays = *desktop.displays,
            .access = *desktop.access,
            .session = *desktop.session,
            .clock = *desktop.clock,
        });
        ASSERT_TRUE(input->enable(desktop.displays->mainDisplayId(), false));
    }
    void TearDown() override
    {
        // The injector goes first, while the server and the listening probe still exist. A test
        // may have reset it already, in which case this does nothing.
        input.reset();
        probe.reset();
    }
    bool send(const ChannelValue& event) { return input->send(event); }

    // Declared first and so destroyed last: the members below it are clients of this server.
    Xvfb xvfb{screenWidth, screenHeight};
    Desktop desktop;
    std::unique_ptr<X11InputProbe> probe;
    std::unique_ptr<MacSessionInput> input;
};

TEST_F(X11DesktopTest, InjectorDrivesThePrimaryOutput)
{
    // Asked for again below: the id must stay the same between calls, since callers keep it to
    // enable input. 0 is what a desktop without a server reports.
    std::uint32_t main = desktop.displays->mainDisplayId();
    EXPECT_NE(main, 0u);
    const QRect output = probe->primaryBounds();
    DisplayBounds primary{double(output.x()), double(output.y()), double(output.width()), double(output.height())};
    EXPECT_EQ(desktop.displays->mainDisplayId(), main);
    EXPECT_EQ(desktop.displays->displayBounds(main), primary);
    EXPECT_EQ(primary, (DisplayBounds{0, 0, screenWidth, screenHeight}));
    EXPECT_TRUE(desktop.access->eventPostingPreflight());
    EXPECT_TRUE(desktop.access->screenCapturePreflight());
    // An id that belongs to no output gives empty bounds instead of those of another output.
    EXPECT_EQ(desktop.displays->displayBounds(main + 1000), DisplayBounds{});
}

TEST_F(X11DesktopTest, PointerMovesAndButtonsArrive)
{
    // Positions are fractions of the span from the first to the last pixel, not of the size: 0.25
    // * 1279 = 319.75 arrives as 320, and 0.75 * 799 = 599.25 as 599. Multiplying by the height of
    // 800 would give 600.
    ASSERT_TRUE(send({{"type", "MouseMove"}, {"x", 0.25}, {"y", 0.75}}));
    std::vector<XEvent> moved = probe->next(1, {MotionNotify});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].type, MotionNotify);
    EXPECT_EQ(moved[0].xmotion.x_root, 320);
    EXPECT_EQ(moved[0].xmotion.y_root, 599);
    for (int button : {0, 1, 2}) {
        send({{"type", "MouseDown"}, {"x", 0.25}, {"y", 0.75}, {"button", button}});
        send({{"type", "MouseUp"}, {"x", 0.25}, {"y", 0.75}, {"button", button}});
    }
    std::vector<XEvent> clicks = probe->next(6, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicks.size(), 6u);
    // The channel counts buttons from 0 and X from 1, so 0, 1 and 2 arrive as Button1, Button2 and
    // Button3. Press i is found at index 2 * i and its release right behind it.
    const unsigned expected[] = {Button1, Button2, Button3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clicks[2 * i].type, ButtonPress);
        EXPECT_EQ(clicks[2 * i].xbutton.button, expected[i]);
        EXPECT_EQ(clicks[2 * i + 1].type, ButtonRelease);
        EXPECT_EQ(clicks[2 * i + 1].xbutton.button, expected[i]);
    }
}

TEST_F(X11DesktopTest, WheelPixelsBecomeClicksWithTheRemainderCarried)
{
    // The amounts below are chosen for this value, so a change to it stops the build here instead
    // of failing in the comparisons.
    static_assert(X11EventSource::pixelsPerWheelClick == 50);
    send({{"type", "MouseWheel"}, {"x", 0.5}, {"y", 0.5}, {"delta_y", -100}});
    send({{"type", "MouseWheel"}, {"delta_y", 100}});
    // X reports a wheel click as a press and release of a button. 100 pixels make 2 clicks, so the
    // two scrolls give 4 clicks and 8 events: Button4 for the negative amount, Button5 for the
    // positive one.
    std::vector<XEvent> events = probe->next(8, {ButtonPress, ButtonRelease});
    std::vector<unsigned> buttons;
    for (const XEvent& event : events) {
        if (event.type == ButtonPress) {
            buttons.push_back(event.xbutton.button);
        }
    }
    EXPECT_EQ(buttons, (std::vector<unsigned>{Button4, Button4, Button5, Button5}));
    // Two small scrolls down add up to one click.
    send({{"type", "MouseWheel"}, {"delta_y", 30}});
    // The first 30 pixels stay below 50 and send nothing; the second make 60, which is one click.
    // The scrolls before were exact multiples and left no remainder to disturb this.
    send({{"type", "MouseWheel"}, {"delta_y", 30}});
    std::vector<XEvent> carried = probe->next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].type, ButtonPress);
    EXPECT_EQ(carried[0].xbutton.button, unsigned(Button5));
}

TEST_F(X11DesktopTest, KeyWithShiftArrivesShifted)
{
    // Shift is sent as a key of its own and held around the letter; the server, not the sender,
    // combines the two.
    send({{"type", "KeyDown"}, {"usbHidUsage", 0x700E1}});
    send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    send({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
    send({{"type", "KeyUp"}, {"usbHidUsage", 0x700E1}});
    std::vector<XEvent> events = probe->next(4, {KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, KeyPress);
    EXPECT_EQ(XkbKeycodeToKeysym(probe->display(), KeyCode(events[0].xkey.keycode), 0, 0), KeySym(XK_Shift_L));
    EXPECT_EQ(events[1].type, KeyPress);
    // The state in an X event is that from just before it, so the letter's press carries Shift
    // while the press of Shift itself would not.
    EXPECT_TRUE(events[1].xkey.state & ShiftMask);
    char text[8] = {};
    KeySym symbol = NoSymbol;
    // Translates the press as a client does, with the state applied, hence the capital. One byte
    // of the buffer is left as the terminator.
    XLookupString(&events[1].xkey, text, sizeof text - 1, &symbol, nullptr);
    EXPECT_EQ(symbol, KeySym(XK_A));
    EXPECT_EQ(events[2].type, KeyRelease);
    EXPECT_EQ(events[3].type, KeyRelease);
    // A release has to name the keycode of its press, or the key would stay down.
    EXPECT_EQ(events[2].xkey.keycode, events[1].xkey.keycode);
    EXPECT_EQ(events[3].xkey.keycode, events[0].xkey.keycode);
}

TEST_F(X11DesktopTest, AHeldKeyRepeats)
{
    // Two downs and one up give four events: the second down turns into a release and a new press,
    // and the up ends that one.
    send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    send({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
    // As the server's own autorepeat shows it: a release and a new press.
    std::vector<XEvent> events = probe->next(4, {KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 4u);
    const int expected[] = {KeyPress, KeyRelease, KeyPress, KeyRelease};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type, expected[i]);
        EXPECT_EQ(events[i].xkey.keycode, events[0].xkey.keycode);
    }
}

TEST_F(X11DesktopTest, TextOutsideTheKeymapArrivesAndTheKeymapIsRestored)
{
    ASSERT_TRUE(send({{"type", "TextInput"}, {"text", "\xC3\xA8\xC3\xA9\xE2\x82\xAC\xD0\x96"}}));
    // Four characters, each a press and a release.
    std::vector<XEvent> events = probe->next(8, {KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 8u);
    std::vector<KeySym> typed;
    std::vector<unsigned> keycodes;
    for (const XEvent& event : events) {
        if (event.type == KeyPress) {
            // The symbol is looked up after the event has arrived, as clients do. It reads
            // correctly only while the keycode is still bound to the character.
            typed.push_back(probe->keysymOf(event.xkey.keycode));
            keycodes.push_back(event.xkey.keycode);
        }
    }
    // Characters with an older symbol of their own keep it, while the last two use the general
    // rule of 0x1000000 plus the code point: U+20AC becomes 0x10020AC.
    EXPECT_EQ(typed, (std::vector<KeySym>{XK_egrave, XK_eacute, 0x10020AC, 0x1000416}));
    // Once the text is old enough, the spare keycodes are empty again.
    spin(std::chrono::milliseconds(X11EventSource::spareKeyHoldMs + 300));
    for (unsigned keycode : keycodes) {
        EXPECT_EQ(probe->keysymOf(keycode), KeySym(NoSymbol)) << keycode;
    }
}

// More distinct characters than spare keycodes: a keycode is not bound anew while a client may
// still look its last event up, so each press reads as its own character, and the rest follows
// once the hold is over, in order.
TEST_F(X11DesktopTest, TextBeyondTheSpareKeycodesWaitsForThemAndKeepsItsCharacters)
{
    // Taken before the text is sent, while the keycodes are still unbound.
    const std::size_t spares = spareKeycodes(probe->display());
    ASSERT_GT(spares, 0u);
    constexpr std::size_t beyond = 5;
    const QString text = ideographs(spares + beyond);
    ASSERT_TRUE(send({{"type", "TextInput"}, {"text", text.toStdString()}}));
    // `first` is the position in the text of the first character in `events`. Presses sit at even
    // indexes, so with `first` equal to `spares` the press at index 2 must read as character
    // spares + 1. A failed ASSERT leaves the lambda alone, not the test.
    const auto checkPresses = [&](const std::vector<XEvent>& events, std::size_t first) {
        for (std::size_t i = 0; i < events.size(); i += 2) {
            ASSERT_EQ(events[i].type, KeyPress);
            EXPECT_EQ(probe->keysymOf(events[i].xkey.keycode), KeySym(0x1004E00 + first + i / 2)) << first + i / 2;
        }
    };

    // As many characters as there are spare keycodes arrive without waiting. They are checked at
    // once, before their keycodes can be bound to something else.
    const std::vector<XEvent> now = probe->next(2 * spares, {KeyPress, KeyRelease});
    ASSERT_EQ(now.size(), 2 * spares);
    checkPresses(now, 0);
    std::vector<XEvent> later;
    EXPECT_TRUE(waitUntil([&] {
        // Each round asks for just what is still outstanding: 10 events at first, 4 once 6 have
        // come. More would run into events that do not exist.
        for (const XEvent& event : probe->next(2 * beyond - later.size(), {KeyPress, KeyRelease}, 20)) {
            later.push_back(event);
        }
        return later.size() == 2 * beyond;
    }, std::chrono::milliseconds(X11EventSource::spareKeyHoldMs * 4)));
    // Repeats the wait's condition as an ASSERT, so that the check of the characters does not run
    // on an incomplete list.
    ASSERT_EQ(later.size(), 2 * beyond);
    checkPresses(later, spares);
}

TEST_F(X11DesktopTest, KeysBehindWaitingTextStillGoOutWhenTheInjectorEnds)
{
    const std::size_t spares = spareKeycodes(probe->display());
    ASSERT_TRUE(send({{"type", "TextInput"}, {"text", ideographs(spares + 5).toStdString()}}));
    // These keys queue up behind the five characters that have no keycode yet, because input keeps
    // its order.
    send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    send({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
    // Ends the injector while text is still waiting. The key's press and release must go out all
    // the same, or a key could be lost or left down.
    input.reset();
    const KeyCode a = XKeysymToKeycode(probe->display(), XK_a);
    std::vector<XEvent> keyA;
    // Asks for the part of the text that fits the spare keycodes plus the two events of the key;
    // the filter then keeps the key's own.
    for (const XEvent& event : probe->next(2 * spares + 2, {KeyPress, KeyRelease}, 2000)) {
        if (event.xkey.keycode == a) {
            keyA.push_back(event);
        }
    }
    ASSERT_EQ(keyA.size(), 2u);
    EXPECT_EQ(keyA[0].type, KeyPress);
    EXPECT_EQ(keyA[1].type, KeyRelease);
}

TEST_F(X11DesktopTest, TextInTheKeymapUsesItsOwnKeyOnlyOnTheRightLevel)
{
    // Each character gives a press and a release, so the presses are at 0, 2 and 4.
    ASSERT_TRUE(send({{"type", "TextInput"}, {"text", "aA\n"}}));
    std::vector<XEvent> events = probe->next(6, {KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].xkey.keycode, XKeysymToKeycode(probe->display(), XK_a));
    // Without a held Shift the capital comes from a spare keycode, not from the key of "a".
    EXPECT_NE(events[2].xkey.keycode, events[0].xkey.keycode);
    EXPECT_EQ(probe->keysymOf(events[2].xkey.keycode), KeySym(XK_A));
    // A line break is typed with the Return key, not with a character bound to a spare keycode.
    EXPECT_EQ(events[4].xkey.keycode, XKeysymToKeycode(probe->display(), XK_Return));
}

TEST_F(X11DesktopTest, AnXErrorIsReportedNotFatal)
{
    // A connection of its own, apart from those of the injector and the probe, to provoke errors
    // on.
    auto connection = X11Connection::open(xvfb.name());
    ASSERT_TRUE(connection);
    // Outside the root window: BadMatch, which Xlib's default handler would end the process for.
    XImage* image = XGetImage(connection->display(), DefaultRootWindow(connection->display()), screenWidth + 10, 0,
                              1, 1, AllPlanes, ZPixmap);
    // Reading an image waits for the server's answer, so the failure shows in the call itself as a
    // null image. It does not count against the sync that follows.
    EXPECT_EQ(image, nullptr);
    EXPECT_TRUE(connection->syncSucceeded());
    // Past the last keycode: BadValue.
    KeySym symbols[2] = {XK_a, XK_b};
    // Two keycodes starting at 255 would reach 256, beyond the highest that X allows. The request
    // has no reply, so its error comes to light only when the connection is synced.
    XChangeKeyboardMapping(connection->display(), 255, 1, symbols, 2);
    EXPECT_FALSE(connection->syncSucceeded());
}

// Xlib has one error handler per process: the display capture, running on its own thread, must
// not replace the one that tells the injector a remapping failed.
TEST_F(X11DesktopTest, AFailedRemappingIsReportedWhileTheScreenIsCaptured)
{
    const QByteArray previousDisplay = qgetenv("DISPLAY");
    // The capture is given no server name, so the environment has to point it at the test's server
    // before it starts.
    qputenv("DISPLAY", xvfb.name().toLocal8Bit());
    const auto stream = runTask(RtcDisplayCapture::capture({.frameRate = 30}));
    RtcVideoRenderer renderer;
    renderer.setSource(stream->videoTracks().first());
    // A rendered frame proves that the capture is running by now; without this wait the loop could
    // finish before its thread has started.
    ASSERT_TRUE(test::waitUntil([&] { return renderer.framesRendered() > 0; }, 10s)) << "the capture runs";

    auto connection = X11Connection::open(xvfb.name());
    ASSERT_TRUE(connection);
    KeySym symbols[2] = {XK_a, XK_b};
    // Failing and succeeding requests alternate many times while frames are being captured. The
    // second check in each round shows that a reported error is cleared and does not spoil the
    // next sync.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Past the last keycode: BadValue. A request that succeeds in between is not an error.
        XChangeKeyboardMapping(connection->display(), 255, 1, symbols, 2);
        EXPECT_FALSE(connection->syncSucceeded()) << attempt;
        XNoOp(connection->display());
        EXPECT_TRUE(connection->syncSucceeded()) << attempt;
    }
    EXPECT_GT(renderer.framesRendered(), 0u);

    // The renderer is shut down before the stream whose track it shows.
    renderer.dispose();
    stream->dispose();
    qputenv("DISPLAY", previousDisplay);
}

TEST(X11DesktopWithoutServer, DeniesAccessAndHasNoEventSource)
{
    // Relies on no server listening at this display number. The desktop still comes with its
    // access and display services, which answer with refusals, id 0 and empty bounds; the missing
    // event source is what tells a caller that nothing can be injected.
    Desktop desktop = createX11Desktop(QStringLiteral(":65000"));
    EXPECT_FALSE(desktop.eventSource);
    EXPECT_FALSE(desktop.access->eventPostingPreflight());
    EXPECT_FALSE(desktop.access->screenCapturePreflight());
    EXPECT_EQ(desktop.displays->mainDisplayId(), 0u);
    EXPECT_EQ(desktop.displays->displayBounds(0), DisplayBounds{});
}

}  // namespace
}  // namespace zembra::test
