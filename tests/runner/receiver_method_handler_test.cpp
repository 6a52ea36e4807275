/*
 * Drives the receiver's method channel end to end: a call is encoded, crosses the window's
 * messenger, runs in the handler and comes back as a MethodResult that is compared with the
 * expected value or error. ReceiverWindow holds a real MainWindow whose desktop services are
 * fakes. A test first sets the state of the fakes, then makes the call, then reads back what the
 * fakes recorded, such as posted events, permission requests and opened links. Replies normally
 * arrive within the call; with holdAnswers set they wait until the test releases them, which is
 * how late dialog answers and closed windows are played out.
 */
#include "engine/binary_messenger.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "runner/main_window.h"
#include "runner/receiver_method_handler.h"
#include "tests/runner/fake_desktop.h"

#include <QPointer>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

using Json = ChannelValue;
using Kind = MethodResult::Kind;

// Compared verbatim with the message of the error reply, so a change of wording in the handler has
// to be made here as well.
const QString settingsMessage = QStringLiteral(
    "Impossibile aprire le impostazioni di privacy. Apri Privacy e sicurezza nelle Impostazioni di Sistema.");

// A failed ASSERT leaves only this helper, and the calling test carries on with its next line. The
// kind is checked first because the value of an error or of an unimplemented method says nothing;
// the error code is printed to show what came back instead.
void expectSuccess(const MethodResult& result, const Json& value)
{
    ASSERT_EQ(result.kind, Kind::success) << result.code.toStdString();
    EXPECT_EQ(result.value, value);
}

// The window with fake desktop services; the app library is not loaded.
struct ReceiverWindow {
    // The desktop is moved into the window, yet the tests go on changing and reading the services
    // through the other members of `fake`. Such changes therefore take effect after the window has
    // been built.
    ReceiverWindow()
        : window(new MainWindow({.desktop = std::move(fake.desktop), .appLibrary = QStringLiteral("missing-app.so")}))
    {
    }
    // A test may have deleted the window already. The QPointer is null by then, and deleting null
    // does nothing, so the window is not destroyed twice.
    ~ReceiverWindow() { delete window.data(); }

    // Sends one call over a temporary channel on the window's own messenger and hands back the
    // reply. It suits calls that are answered at once; tests that hold answers back invoke the
    // channel themselves and keep their own optional.
    MethodResult call(const std::string& method, const Json& arguments = nullptr)
    {
        // The callback writes to this local by reference, so it must not run after the function
        // has returned.
        std::optional<MethodResult> result;
        MethodChannel(window->engineView()->messenger(), QStringLiteral("zembra/macos_receiver"))
            .invokeMethod(method, arguments, [&result](const MethodResult& r) { result = r; });
        // Every reply comes before the call returns.
        EXPECT_TRUE(result.has_value());
        // Without a reply the caller gets an error result rather than an empty optional, so its
        // own checks fail in an orderly way.
        return result.value_or(MethodResult::error(QStringLiteral("no reply")));
    }

    // Must stay declared before `window`: members are built in this order, and the constructor
    // takes the desktop out of `fake` to create the window.
    FakeDesktop fake;
    QPointer<MainWindow> window;
};

// GoogleTest builds a new fixture object for each test, so the fakes and the window start afresh
// per test. Loops over tables that need the same per row create their own ReceiverWindow.
class ReceiverChannelTest : public ::testing::Test, public ReceiverWindow {};

// One row of a table: `setUp` changes the fakes, `method` is called with `arguments`, and the
// reply must be a success carrying `expected`. Null arguments stand for a call without any.
struct CallCase {
    const char* name;
    std::function<void(FakeDesktop&)> setUp;
    std::string method;
    Json arguments;
    Json expected;
};

TEST_F(ReceiverChannelTest, AnswersEveryMethod)
{
    // The rows rely on the defaults of the fakes: both permissions granted, an active session and
    // display 7 as the main one. A row's `setUp` names just what differs. With mainId 9, for
    // example, there are no bounds to find and the answer is a rectangle of zeros, not an error.
    const CallCase cases[] = {
        {"screen capture already granted", [](FakeDesktop&) {}, "requestScreenCapture", nullptr, true},
        {"screen capture requested and refused", [](FakeDesktop& f) { f.access->screen = false; },
         "requestScreenCapture", nullptr, false},
        {"screen capture requested and granted",
         [](FakeDesktop& f) {
             f.access->screen = false;
             f.access->screenAfterRequest = true;
         },
         "requestScreenCapture", nullptr, true},
        {"check both", [](FakeDesktop&) {}, "checkReceiverPermissions", nullptr, {{"screen", true}, {"input", true}}},
        {"check missing input", [](FakeDesktop& f) { f.access->input = false; }, "checkReceiverPermissions", nullptr,
         {{"screen", true}, {"input", false}}},
        {"main display bounds", [](FakeDesktop& f) { f.displays->bounds[7] = {100, 50, 1280, 720}; },
         "mainDisplayBounds", nullptr, {{"x", 100.0}, {"y", 50.0}, {"width", 1280.0}, {"height", 720.0}}},
        {"main display gone", [](FakeDesktop& f) { f.displays->mainId = 9; }, "mainDisplayBounds", nullptr,
         {{"x", 0.0}, {"y", 0.0}, {"width", 0.0}, {"height", 0.0}}},
        {"main display", [](FakeDesktop& f) { f.displays->mainId = 4294967295u; }, "mainDisplayId", nullptr,
         4294967295ll},
        {"enable main display", [](FakeDesktop&) {}, "enableRemoteInput", 7, true},
        {"enable automatic", [](FakeDesktop& f) { f.session->active = false; }, "enableAutomaticRemoteInput", 7, true},
        {"enable needs the active application", [](FakeDesktop& f) { f.session->active = false; },
         "enableRemoteInput", 7, false},
        {"disable", [](FakeDesktop&) {}, "disableRemoteInput", nullptr, nullptr},
        {"send while disabled", [](FakeDesktop&) {}, "sendRemoteInput", {{"type", "MouseMove"}, {"x", 0}, {"y", 0}},
         false},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A window per row keeps an enabled input or a changed permission from leaking into the
        // next row.
        ReceiverWindow fresh;
        c.setUp(fresh.fake);
        expectSuccess(fresh.call(c.method, c.arguments), c.expected);
    }
}

TEST_F(ReceiverChannelTest, DisplayIdMustBeAnUnsignedThirtyTwoBitInteger)
{
    // The type counts as well as the range: 7 is accepted signed or unsigned, while 7.0, "7" and
    // true are refused. 4294967296 is one more than 32 bits can hold. A refused argument is
    // answered with a plain false, not with an error.
    const std::pair<Json, bool> arguments[] = {
        {7, true},     {Json(std::uint64_t(7)), true}, {"7", false},          {-7, false},
        {-1, false},   {4294967296ll, false},          {7.0, false},          {nullptr, false},
        {true, false}, {Json::array({7}), false},      {{{"display", 7}}, false},
    };
    for (const auto& [argument, enabled] : arguments) {
        SCOPED_TRACE(argument.dump());
        expectSuccess(call("enableAutomaticRemoteInput", argument), enabled);
        EXPECT_EQ(window->remoteInput().display().has_value(), enabled);
        // Disabling ends each round without a display, so a display seen in the next round can
        // only come from that round's own argument.
        call("disableRemoteInput");
    }
    // The upper end of the range: 4294967295 is the largest 32-bit value and must pass through the
    // channel without turning negative or being cut. The fake needs bounds for it, as it is now
    // the main display.
    fake.displays->mainId = 4294967295u;
    fake.displays->bounds[4294967295u] = {0, 0, 800, 600};
    expectSuccess(call("enableRemoteInput", 4294967295ll), true);
}

TEST_F(ReceiverChannelTest, SendsInputAndDisables)
{
    // Enabling comes first, since a send while input is disabled is answered with false.
    expectSuccess(call("enableAutomaticRemoteInput", 7), true);
    expectSuccess(call("sendRemoteInput", {{"type", "MouseDown"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}}), true);
    ASSERT_EQ(fake.events->events.size(), 1u);
    // Not a map: an empty event, ignored while the session is valid.
    expectSuccess(call("sendRemoteInput", Json::array({1, 2})), true);
    expectSuccess(call("sendRemoteInput", "MouseMove"), true);
    EXPECT_EQ(fake.events->events.size(), 1u);
    expectSuccess(call("disableRemoteInput"), nullptr);
    // The button pressed above was still down, so disabling adds its release as the second event.
    // Otherwise the desktop would be left with a held button.
    ASSERT_EQ(fake.events->events.size(), 2u);
    EXPECT_EQ(fake.events->events[1].type, DesktopEventType::leftMouseUp);
    // Once disabled, the move is answered with false and the count stays at 2.
    expectSuccess(call("sendRemoteInput", {{"type", "MouseMove"}, {"x", 0}, {"y", 0}}), false);
    EXPECT_EQ(fake.events->events.size(), 2u);
}

TEST_F(ReceiverChannelTest, DisableWhenNeverEnabledPostsNothing)
{
    // With no button or key held there is nothing to release, and the call still succeeds with
    // null.
    expectSuccess(call("disableRemoteInput"), nullptr);
    EXPECT_TRUE(fake.events->events.empty());
}

// The first two flags are what the system reports before the call, the two `AfterRequest` flags
// what it reports once asked. A null `link` means that no settings pane may be opened.
struct PermissionCase {
    const char* name;
    bool screen, input, screenAfterRequest, inputAfterRequest, opens;
    Json expected;
    const char* link;
};

TEST_F(ReceiverChannelTest, RequestsPermissionsAndOpensTheMatchingPane)
{
    const char* accessibility = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    const char* capture = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    // The pane follows what is missing after the requests, with the screen going first: with both
    // missing, the capture pane opens and not the accessibility one. If the screen is granted on
    // request and input is not, the accessibility pane opens.
    const PermissionCase cases[] = {
        {"both granted", true, true, false, false, true, {{"screen", true}, {"input", true}}, nullptr},
        {"both granted on request", false, false, true, true, true, {{"screen", true}, {"input", true}}, nullptr},
        {"only event posting missing", true, false, false, false, true, {{"screen", true}, {"input", false}},
         accessibility},
        {"screen missing, input granted", false, true, false, false, true, {{"screen", false}, {"input", true}},
         capture},
        {"both missing", false, false, false, false, true, {{"screen", false}, {"input", false}}, capture},
        {"screen granted on request, input missing", false, false, true, false, true,
         {{"screen", true}, {"input", false}}, accessibility},
    };
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverWindow fresh;
        // Refers to the fake inside `fresh`, so the counters read after the call are those of this
        // row.
        FakeDesktopAccess& access = *fresh.fake.access;
        access.screen = c.screen;
        access.input = c.input;
        access.screenAfterRequest = c.screenAfterRequest;
        access.inputAfterRequest = c.inputAfterRequest;
        expectSuccess(fresh.call("requestReceiverPermissions"), c.expected);
        // A permission already granted is not requested again; a missing one is requested exactly
        // once, whatever the answer.
        EXPECT_EQ(access.screenRequests, c.screen ? 0 : 1);
        EXPECT_EQ(access.inputRequests, c.input ? 0 : 1);
        if (c.link) {
            // ASSERT rather than EXPECT, because the next line reads element 0.
            ASSERT_EQ(fresh.fake.links->opened.size(), 1u);
            EXPECT_EQ(fresh.fake.links->opened[0].toString().toStdString(), c.link);
        } else {
            EXPECT_TRUE(fresh.fake.links->opened.empty());
        }
    }
}

// A dialog's answer comes later: the call is answered then, screen first, then input; where the
// request was the whole say, a missing access opens no settings.
TEST_F(ReceiverChannelTest, AnswersPermissionsOnceTheDialogCloses)
{
    fake.access->screen = false;
    fake.access->input = false;
    fake.access->screenAfterRequest = true;
    fake.access->inputAfterRequest = false;
    fake.access->settings = false;
    fake.access->holdAnswers = true;
    std::optional<MethodResult> result;
    MethodChannel(window->engineView()->messenger(), QStringLiteral("zembra/macos_receiver"))
        .invokeMethod("requestReceiverPermissions", nullptr, [&result](const MethodResult& r) { result = r; });
    // The screen request is pending. Input has not been requested yet, which shows that the two
    // run one after the other and not side by side.
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(fake.access->inputRequests, 0);
    fake.access->answerHeld();
    // The screen's answer starts the input request but does not complete the call; the reply needs
    // both answers.
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(fake.access->inputRequests, 1);
    fake.access->answerHeld();
    ASSERT_TRUE(result.has_value());
    expectSuccess(*result, {{"screen", true}, {"input", false}});
    EXPECT_TRUE(fake.links->opened.empty());

    // Answers are still held, so a request for the screen alone waits too, and here a single
    // answer completes it.
    std::optional<MethodResult> capture;
    MethodChannel(window->engineView()->messenger(), QStringLiteral("zembra/macos_receiver"))
        .invokeMethod("requestScreenCapture", nullptr, [&capture](const MethodResult& r) { capture = r; });
    EXPECT_FALSE(capture.has_value());
    fake.access->answerHeld();
    ASSERT_TRUE(capture.has_value());
    expectSuccess(*capture, true);
}

// The window went away while the dialog was open: its late answer is dropped.
TEST(ReceiverChannel, DropsTheAnswerOfAClosedWindow)
{
    ReceiverWindow receiver;
    FakeDesktopAccess& access = *receiver.fake.access;
    access.screen = false;
    access.holdAnswers = true;
    // Declared outside the window's lifetime, so a callback that did run late would still write to
    // a live variable and be noticed.
    bool replied = false;
    MethodChannel(receiver.window->engineView()->messenger(), QStringLiteral("zembra/macos_receiver"))
        .invokeMethod("requestScreenCapture", nullptr, [&replied](const MethodResult&) { replied = true; });
    // The pending answers are taken out before the window is deleted, so that they can still be
    // called afterwards.
    std::vector<std::pair<DesktopAccess::Answer, bool>> held = std::move(access.held);
    delete receiver.window.data();
    for (auto& [answer, granted] : held) {
        answer(true);
    }
    EXPECT_FALSE(replied);
}

TEST_F(ReceiverChannelTest, RefusedSettingsLinkIsAnError)
{
    // The screen stays granted, so the missing input alone leads to the attempt to open a pane,
    // which the fake then refuses.
    fake.access->input = false;
    fake.links->accepts = false;
    MethodResult result = call("requestReceiverPermissions");
    ASSERT_EQ(result.kind, Kind::error);
    EXPECT_EQ(result.code, QStringLiteral("receiver_permission_settings"));
    EXPECT_EQ(result.message, settingsMessage);
    EXPECT_TRUE(result.details.is_null());
}

TEST_F(ReceiverChannelTest, CheckNeverPromptsNorOpens)
{
    fake.access->screen = false;
    fake.access->input = false;
    expectSuccess(call("checkReceiverPermissions"), {{"screen", false}, {"input", false}});
    // Neither counter can go below zero, so a sum of 0 means that neither permission was
    // requested.
    EXPECT_EQ(fake.access->screenRequests + fake.access->inputRequests, 0);
    EXPECT_TRUE(fake.links->opened.empty());
}

// `failure` is the text the fake's registration fails with, empty when it succeeds. An empty
// `answer` means that an error reply is expected in place of a boolean.
struct LoginCase {
    const char* name;
    LoginItemStatus status;
    QString failure;
    int registrations;
    std::optional<bool> answer;
};

TEST_F(ReceiverChannelTest, RegistersTheLoginItemOnlyWhenNotRegistered)
{
    // Registration is attempted in the notRegistered state alone. Enabled answers true straight
    // away, while requiresApproval and notFound answer false without an attempt. A failing attempt
    // still counts as 1 registration.
    const LoginCase cases[] = {
        {"not registered", LoginItemStatus::notRegistered, {}, 1, true},
        {"already enabled", LoginItemStatus::enabled, {}, 0, true},
        {"awaiting approval", LoginItemStatus::requiresApproval, {}, 0, false},
        {"not found", LoginItemStatus::notFound, {}, 0, false},
        {"registration fails", LoginItemStatus::notRegistered, QStringLiteral("disco pieno"), 1, std::nullopt},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverWindow fresh;
        fresh.fake.loginItem->current = c.status;
        fresh.fake.loginItem->failure = c.failure;
        MethodResult result = fresh.call("registerLoginItem");
        EXPECT_EQ(fresh.fake.loginItem->registrations, c.registrations);
        if (c.answer) {
            expectSuccess(result, *c.answer);
        } else {
            ASSERT_EQ(result.kind, Kind::error);
            EXPECT_EQ(result.code, QStringLiteral("login_item"));
            // The text of the failure reaches the caller unchanged, here as the message beside a
            // fixed code.
            EXPECT_EQ(result.message, c.failure);
            EXPECT_TRUE(result.details.is_null());
        }
    }
}

TEST_F(ReceiverChannelTest, UnknownMethodIsNotImplementedAndChangesNothing)
{
    // Input is enabled first so that there is state to lose: an unknown name must not switch it
    // off or post anything.
    expectSuccess(call("enableAutomaticRemoteInput", 7), true);
    // Names match exactly, including case: "EnableRemoteInput" and "mainDisplayID" differ from
    // real methods by letter case alone and are still not implemented.
    for (const char* method : {"EnableRemoteInput", "unknown", "", "mainDisplayID"}) {
        EXPECT_EQ(call(method, 7).kind, Kind::notImplemented) << method;
    }
    EXPECT_TRUE(window->remoteInput().display().has_value());
    EXPECT_TRUE(fake.events->events.empty());
}

TEST_F(ReceiverChannelTest, RawBytesThroughTheMessengerAreAnsweredOnce)
{
    // The bytes are sent without a MethodChannel, so the test sees the raw reply and counts how
    // often the callback runs.
    int replies = 0;
    QByteArray reply;
    window->engineView()->messenger().send(QStringLiteral("zembra/macos_receiver"),
                                           StandardMethodCodec::encodeMethodCall({"mainDisplayId", nullptr}),
                                           [&](const QByteArray& bytes) {
                                               ++replies;
                                               reply = bytes;
                                           });
    EXPECT_EQ(replies, 1);
    MethodResult result = StandardMethodCodec::decodeResult(reply);
    expectSuccess(result, 7);
}

TEST(ReceiverChannelClosed, AnswersWindowClosedOnceTheWindowIsGone)
{
    FakeDesktop fake;
    auto* window = new MainWindow({.desktop = std::move(fake.desktop), .appLibrary = QStringLiteral("missing-app.so")});
    // A messenger and a channel apart from the window's own keep the handler reachable after the
    // window is deleted. The handler holds a QPointer, which turns null at that moment.
    BinaryMessenger messenger;
    MethodChannel channel(messenger, QStringLiteral("zembra/macos_receiver"));
    channel.setMethodCallHandler(receiverMethodHandler(QPointer<MainWindow>(window)));
    std::optional<MethodResult> before;
    channel.invokeMethod("mainDisplayId", nullptr, [&](const MethodResult& r) { before = r; });
    // Shows that the handler works while the window lives, so the errors below come from its
    // deletion.
    ASSERT_TRUE(before);
    EXPECT_EQ(before->kind, Kind::success);
    delete window;
    // The unknown name also gets window_closed instead of not implemented: the window is checked
    // before the method name is looked at.
    for (const char* method : {"mainDisplayId", "registerLoginItem", "sendRemoteInput", "nonexistent"}) {
        std::optional<MethodResult> after;
        channel.invokeMethod(method, nullptr, [&](const MethodResult& r) { after = r; });
        ASSERT_TRUE(after) << method;
        EXPECT_EQ(after->kind, Kind::error);
        EXPECT_EQ(after->code, QStringLiteral("window_closed"));
        EXPECT_FALSE(after->message.has_value());
        EXPECT_TRUE(after->details.is_null());
    }
}

}  // namespace
}  // namespace zembra::test
