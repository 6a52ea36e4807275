// Runs inside tests/support/wayland/headless_gnome_session.sh: the real portal and its GNOME
// dialog, answered through mutter's own remote-desktop API the way a person clicks it.
#include <gtest/gtest.h>

#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "platform/webrtc/rtc_screen_cast_source.h"
#include "runner/desktop/wayland_desktop.h"
#include "runner/main_window.h"
#include "runner/mac_session_input.h"
#include "tests/support/run_task.h"
#include "tests/support/wayland/mutter_driver.h"
#include "tests/support/wayland/wayland_client_process.h"

#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <functional>
#include <vector>

namespace zembra::test {
namespace {

using Clicks = std::vector<const double*>;
using Json = ChannelValue;

// The receiver's window on the portal's desktop, as the program makes it at start.
struct WaylandReceiver {
    explicit WaylandReceiver(const QString& tokenPath)
        : window(new MainWindow({.desktop = createWaylandDesktop({.restoreTokenPath = tokenPath}),
                                 .appLibrary = QStringLiteral("missing-app.so")}))
    {
    }
    ~WaylandReceiver() { delete window.data(); }

    // Calls `method` and answers the dialog with `clicks` meanwhile; the dialog must show.
    std::optional<MethodResult> callThroughDialog(const std::string& method, MutterDriver& person, const Clicks& clicks)
    {
        std::optional<MethodResult> result;
        MethodChannel(window->engineView()->messenger(), MainWindow::channelName)
            .invokeMethod(method, nullptr, [&result](const MethodResult& r) { result = r; });
        EXPECT_TRUE(person.waitForDialog());
        for (const double* at : clicks) {
            person.click(at[0], at[1]);
        }
        waitUntil([&] { return result.has_value(); }, std::chrono::seconds(15));
        return result;
    }

    QPointer<MainWindow> window;
};

class WaylandDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(person.started()); }

    QString tokenPath() const { return folder.filePath(QStringLiteral("state/portal-restore-token")); }

    QTemporaryDir folder;
    MutterDriver person;
};

struct ConsentCase {
    const char* name;
    Clicks clicks;
    bool screen;
    bool input;
};

// What the dialog's answers give: a grant with interaction, a view-only grant (the switch is off
// by default) and a refusal; the screen's stream is handed to the capture only when shared.
TEST_F(WaylandDesktopTest, TheDialogsAnswerIsThePermissionsAnswer)
{
    const ConsentCase cases[] = {
        {"shared with interaction", {MutterDriver::interactionSwitch, MutterDriver::shareButton}, true, true},
        {"shared view only", {MutterDriver::shareButton}, true, false},
        {"cancelled", {MutterDriver::cancelButton}, false, false},
    };
    for (const ConsentCase& c : cases) {
        SCOPED_TRACE(c.name);
        WaylandReceiver receiver(tokenPath());
        const std::optional<MethodResult> result =
            receiver.callThroughDialog("requestReceiverPermissions", person, c.clicks);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->kind, MethodResult::Kind::success);
        EXPECT_EQ(result->value, (Json{{"screen", c.screen}, {"input", c.input}}));
        Desktop& desktop = receiver.window->desktop();
        EXPECT_EQ(desktop.access->screenCapturePreflight(), c.screen);
        EXPECT_EQ(desktop.access->eventPostingPreflight(), c.input);
        const std::optional<RtcScreenCastStream> stream = RtcScreenCastSource::current();
        EXPECT_EQ(stream.has_value(), c.screen);
        if (stream) {
            EXPECT_GE(stream->pipeWireFd, 0);
            EXPECT_EQ(stream->nodeId, desktop.displays->mainDisplayId());
            EXPECT_EQ(stream->geometry, QRect(0, 0, 1920, 1080));
            EXPECT_EQ(desktop.displays->displayBounds(stream->nodeId), (DisplayBounds{0, 0, 1920, 1080}));
        } else {
            EXPECT_EQ(desktop.displays->mainDisplayId(), 0u);
        }
        // Input cannot be enabled without interaction.
        EXPECT_EQ(receiver.window->remoteInput().enable(desktop.displays->mainDisplayId(), false), c.input);
        // On this portal nothing is remembered.
        EXPECT_FALSE(QFileInfo::exists(tokenPath()));
    }
    EXPECT_FALSE(RtcScreenCastSource::current().has_value());
}

// A new start of the program asks again on a portal that remembers nothing.
TEST_F(WaylandDesktopTest, ARestartAsksAgain)
{
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        WaylandReceiver receiver(tokenPath());
        const std::optional<MethodResult> result =
            receiver.callThroughDialog("requestScreenCapture", person, {MutterDriver::shareButton});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->value, Json(true));
    }
}

// The technician's input goes through the injector's rules and the portal into a Wayland client.
TEST_F(WaylandDesktopTest, InputLandsInAWaylandClient)
{
    WaylandClientProcess client;
    ASSERT_TRUE(client.start()) << client.error().toStdString();

    WaylandReceiver receiver(tokenPath());
    std::optional<MethodResult> result = receiver.callThroughDialog(
        "requestReceiverPermissions", person, {MutterDriver::interactionSwitch, MutterDriver::shareButton});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->value, (Json{{"screen", true}, {"input", true}}));
    MacSessionInput& input = receiver.window->remoteInput();
    ASSERT_TRUE(input.enable(receiver.window->desktop().displays->mainDisplayId(), false));
    // Headless mutter makes its virtual keyboard on the first key, which no client sees: a
    // warm-up key until the client has the keyboard focus.
    ASSERT_TRUE(waitUntil([&] {
        input.send({{"type", "KeyDown"}, {"usbHidUsage", 0x700E1}});
        input.send({{"type", "KeyUp"}, {"usbHidUsage", 0x700E1}});
        return !client.waitForLine(QStringLiteral("ENTER keyboard"), std::chrono::milliseconds(200)).isEmpty();
    }));
    spin(std::chrono::milliseconds(200));
    const qsizetype before = client.lines().size();

    input.send({{"type", "MouseMove"}, {"x", 0.25}, {"y", 0.5}});
    input.send({{"type", "MouseDown"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}});
    input.send({{"type", "MouseUp"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}});
    input.send({{"type", "MouseDown"}, {"x", 0.25}, {"y", 0.5}, {"button", 2}});
    input.send({{"type", "MouseUp"}, {"x", 0.25}, {"y", 0.5}, {"button", 2}});
    input.send({{"type", "MouseWheel"}, {"delta_y", -100}});
    input.send({{"type", "MouseWheel"}, {"delta_y", 20}});
    input.send({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    input.send({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
    input.send({{"type", "TextInput"}, {"text", "b€"}});
    const std::vector<QString> wanted = {
        QStringLiteral("BUTTON 272 1"),      QStringLiteral("BUTTON 272 0"),   QStringLiteral("BUTTON 273 1"),
        QStringLiteral("BUTTON 273 0"),      QStringLiteral("AXIS_DISCRETE 0 -1"), QStringLiteral("AXIS 0 -10.00"),
        QStringLiteral("AXIS_DISCRETE 0 -1"), QStringLiteral("AXIS 0 -10.00"),  QStringLiteral("AXIS 0 20.00"),
        QStringLiteral("KEY 30 1 a"),        QStringLiteral("KEY 30 0 a"),     QStringLiteral("KEY 48 1 b"),
        QStringLiteral("KEY 48 0 b"),        QStringLiteral("KEY 435 1 EuroSign"), QStringLiteral("KEY 435 0 EuroSign"),
    };
    std::vector<QString> seen;
    std::vector<QString> motions;
    waitUntil(
        [&] {
            seen.clear();
            motions.clear();
            for (const QString& line : client.lines().mid(before)) {
                // Without the time stamp.
                const QString event = line.left(line.lastIndexOf(QLatin1Char(' ')));
                if (event.startsWith(QStringLiteral("MOTION"))) {
                    motions.push_back(event);
                } else if (event.startsWith(QStringLiteral("BUTTON")) || event.startsWith(QStringLiteral("AXIS"))
                           || event.startsWith(QStringLiteral("KEY"))) {
                    seen.push_back(event);
                }
            }
            return seen.size() >= wanted.size();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(seen, wanted);
    // A quarter across and half down the shared monitor, in its own coordinates.
    ASSERT_FALSE(motions.empty());
    EXPECT_EQ(motions.front(), QStringLiteral("MOTION 479.8 539.5"));
}

}  // namespace
}  // namespace zembra::test
