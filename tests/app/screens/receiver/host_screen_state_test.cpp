// The receiver's presence and lifecycle against the local backend. Fakes: the window (a record
// of what was asked of it), the queue waiter's clock (timers fired by the test) and the exit.

#include "app/screens/receiver/host_screen_state.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"
#include "tests/support/shared_keychain.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::HostScreenState;
using zembra::RemoteSessionState;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::spin;
using zembra::test::waitUntil;

namespace zembra {

// The state's fields and steps as the session and the backend's shutdown request reach them.
struct HostScreenStateAccess {
    static std::optional<QString>& sessionId(HostScreenState& s) { return s._sessionId; }
    static std::optional<QString>& hostToken(HostScreenState& s) { return s._hostToken; }
    static QCoro::Task<void> shutdown(HostScreenState& s) { return s._shutdownAfterQueueRemoval(); }
};

}  // namespace zembra

namespace {

using Access = zembra::HostScreenStateAccess;

class RecordedWindow : public zembra::ReceiverWindow {
public:
    QStringList calls;
    QCoro::Task<void> restore() override { calls << "restore"; co_return; }
    QCoro::Task<void> show() override { calls << "show"; co_return; }
    QCoro::Task<void> focus() override { calls << "focus"; co_return; }
    QCoro::Task<void> minimize() override { calls << "minimize"; co_return; }
    QCoro::Task<void> setTitle(QString title) override
    {
        calls << "title:" + title;
        co_return;
    }
};

// The queue waiter's timers, fired by hand.
class ManualClock {
public:
    struct Pending {
        std::chrono::milliseconds duration;
        std::function<void()> onExpiry;
        std::shared_ptr<bool> cancelled;
    };
    std::vector<Pending> pending;
    std::vector<std::chrono::milliseconds> requested;

    zembra::QueueAssignmentWaiter::StartTimer source()
    {
        return [this](std::chrono::milliseconds duration, std::function<void()> onExpiry) {
            auto cancelled = std::make_shared<bool>(false);
            requested.push_back(duration);
            pending.push_back({duration, std::move(onExpiry), cancelled});
            return [cancelled] { *cancelled = true; };
        };
    }

    // Fires the timers that are due; true when one was.
    bool fire()
    {
        auto due = std::exchange(pending, {});
        bool fired = false;
        for (Pending& timer : due) {
            if (!*timer.cancelled) {
                fired = true;
                timer.onExpiry();
            }
        }
        return fired;
    }

    int live() const
    {
        return int(std::count_if(pending.begin(), pending.end(), [](const Pending& p) { return !*p.cancelled; }));
    }
};

class HostScreenStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    void SetUp() override
    {
        // The tests fire the receiver's timers by hand: a held heartbeat would only make them wait.
        zembra::test::BackendConfig config = zembra::test::BackendConfig::standard();
        config.arguments = {QStringLiteral("--heartbeat-hold"), QStringLiteral("0")};
        backend = BackendProcess::start(config);
        auth = std::make_unique<zembra::FirebaseAuth>(
            zembra::FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        master = std::make_unique<zembra::ZembraMasterApi>(zembra::ZembraMasterApi::Options{
            .idTokenProvider = [this] { return auth->idToken(); }, .baseUrl = backend->baseUrl()});
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        zembra::ZembraDiagnostics::setSinkForTesting(
            [this](const QByteArray& line) { logLines.push_back(QString::fromUtf8(line)); });
    }

    void TearDown() override
    {
        state.reset();
        spin(50ms);
        zembra::ZembraDiagnostics::setSinkForTesting({});
    }

    HostScreenState::Platform platform(const QString& baseUrl)
    {
        return {
            .apiBaseUrl = baseUrl,
            .packageId = backend->packageId(),
            .packageToken = backend->packageToken(),
            .keychain = [this] { return std::make_unique<zembra::test::SharedKeychain>(keychain); },
            .window = &window,
            .exitProcess = [this](int code) { exitCodes.push_back(code); },
            .startTimer = clock.source(),
            .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
            .nativeChannel = &native,
        };
    }

    void start(std::optional<HostScreenState::Platform> custom = std::nullopt)
    {
        state = std::make_unique<HostScreenState>(HostScreenState::Options{
            .platform = custom ? std::move(*custom) : platform(backend->baseUrl())});
        state->initState();
    }

    bool waitOnline(std::chrono::milliseconds limit = 15s)
    {
        return waitUntil([&] { return state->online() && state->sessionState() == RemoteSessionState::connecting; },
                         limit);
    }

    QString storedDeviceId() const { return keychain->items().value(QStringLiteral("zembra.deviceId")); }

    bool logged(const QString& text) const
    {
        return std::any_of(logLines.begin(), logLines.end(), [&](const QString& line) { return line.contains(text); });
    }

    std::optional<zembra::MasterDevice> listed(const QString& deviceId)
    {
        for (const zembra::MasterDevice& device : runTask(master->listDevices(backend->tenantId()))) {
            if (device.deviceId == deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<BackendProcess> backend;
    std::shared_ptr<zembra::MemoryKeychainStore> keychain = std::make_shared<zembra::MemoryKeychainStore>();
    RecordedWindow window;
    ManualClock clock;
    std::vector<int> exitCodes;
    std::vector<QString> logLines;
    // No native program: its channel answers nothing, so a host session cannot capture the screen.
    zembra::BinaryMessenger messenger;
    zembra::NativeMethodChannel native{messenger, QStringLiteral("zembra/macos_receiver")};
    std::unique_ptr<zembra::FirebaseAuth> auth;
    std::unique_ptr<zembra::ZembraMasterApi> master;
    std::unique_ptr<HostScreenState> state;
};

TEST_F(HostScreenStateTest, EnrolsOnceWithAGenericNameAndKeepsTheIdentity)
{
    start();
    ASSERT_TRUE(waitOnline());
    // No stored identity: "PC " and three base-36 characters, then enrolment with that name.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^PC [0-9a-z]{3}$")).match(state->displayName()).hasMatch())
        << state->displayName().toStdString();
    const QString deviceId = storedDeviceId();
    ASSERT_FALSE(deviceId.isEmpty());
    EXPECT_EQ(state->hostId(), deviceId);
    EXPECT_EQ(state->infoText(), "macOS: autorizza Registrazione schermo per condividere.");
    EXPECT_EQ(state->tenantName(), backend->tenantName());
    EXPECT_TRUE(window.calls.contains("title:Zembra - " + backend->tenantName()));
    ASSERT_NE(state->deviceChat(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return state->deviceChat()->generation().has_value(); }));
    std::optional<zembra::MasterDevice> row = listed(deviceId);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->online);

    // Started again over the same keychain: the stored identity, "Utente " and its last four characters.
    state.reset();
    start();
    ASSERT_TRUE(waitOnline());
    EXPECT_EQ(storedDeviceId(), deviceId);
    EXPECT_EQ(state->hostId(), deviceId);
    EXPECT_EQ(runTask(master->listDevices(backend->tenantId())).size(), 1);
}

TEST_F(HostScreenStateTest, QueueHeartbeatsWaitFifteenSecondsAndFailuresOnlyShow)
{
    start();
    ASSERT_TRUE(waitOnline());
    // The heartbeat after going online goes at once; each next one waits for its 15 s timer,
    // counted from the previous one's start.
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
        ASSERT_TRUE(clock.fire());
    }
    ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
    ASSERT_FALSE(clock.requested.empty());
    EXPECT_EQ(clock.requested.front(), 0ms);
    for (auto duration = std::next(clock.requested.begin()); duration != clock.requested.end(); ++duration) {
        EXPECT_LE(*duration, 15s);
        EXPECT_GT(*duration, 14s);
    }
    // A heartbeat that gets no answer shows its text; the receiver keeps waiting.
    backend->stop();
    ASSERT_TRUE(clock.fire());
    ASSERT_TRUE(waitUntil([&] { return state->errorText().has_value(); }));
    EXPECT_EQ(state->sessionState(), RemoteSessionState::connecting);
    EXPECT_TRUE(state->online());
    EXPECT_TRUE(waitUntil([&] { return clock.live() == 1; }));
}

TEST_F(HostScreenStateTest, AChatHintStartsTheAssignedSessionAndAFailedStartReturnsOnline)
{
    start();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
    const QString deviceId = *state->hostId();
    const zembra::MasterDeviceClaim claim = runTask(master->claimDevice(deviceId, backend->tenantId()));

    // The chat's listing names the session: the waiter asks at once, without its timer.
    state->deviceChat()->refresh();
    ASSERT_TRUE(waitUntil([&] { return state->sessionId() == claim.sessionId; }));
    EXPECT_FALSE(state->online());
    EXPECT_EQ(clock.live(), 0);

    // Without the native program the screen cannot be shared: the session is released and the
    // receiver is online again, with the window brought back.
    ASSERT_TRUE(waitUntil([&] { return state->online() && !state->sessionId(); }));
    ASSERT_TRUE(state->errorText());
    EXPECT_TRUE(state->errorText()->startsWith("Condivisione schermo non avviata: ")) << state->errorText()->toStdString();
    EXPECT_EQ(state->sessionState(), RemoteSessionState::connecting);
    const qsizetype restore = window.calls.indexOf("restore");
    ASSERT_GE(restore, 0);
    EXPECT_EQ(window.calls.mid(restore, 3), (QStringList{"restore", "show", "focus"}));
    std::optional<zembra::MasterDevice> row = listed(deviceId);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->busy);
    EXPECT_TRUE(row->online);
    // The released session's hint is not taken again.
    state->deviceChat()->refresh();
    spin(300ms);
    EXPECT_FALSE(state->sessionId());
}

TEST_F(HostScreenStateTest, ARefusedDeviceEnrolsAgainAndItsChatFollows)
{
    // A stored identity the backend does not know.
    runTask(keychain->write(QStringLiteral("zembra.deviceId"), QStringLiteral("gone-device")));
    runTask(keychain->write(QStringLiteral("zembra.deviceToken"), QStringLiteral("gone-token")));
    start();
    ASSERT_TRUE(waitUntil([&] { return state->sessionState() == RemoteSessionState::failed; }, 15s));
    EXPECT_EQ(state->errorText(), "HTTP 403: device_not_active");
    EXPECT_TRUE(state->deviceRefused());
    EXPECT_EQ(state->displayName(), "Utente vice");
    EXPECT_TRUE(logged("could not sync existing device with deployment package: HTTP 403: device_not_active"));

    runTask(state->resetAndGoOnline());
    ASSERT_TRUE(waitOnline());
    const QString enrolled = storedDeviceId();
    EXPECT_NE(enrolled, "gone-device");
    EXPECT_EQ(state->hostId(), enrolled);
    EXPECT_FALSE(state->deviceRefused());
    ASSERT_NE(state->deviceChat(), nullptr);
    EXPECT_EQ(state->deviceChat()->deviceId(), enrolled);
    EXPECT_TRUE(listed(enrolled));

    // The backend forgets the device while it waits: the queue wait resets and enrols anew.
    const quint16 port = backend->port();
    zembra::test::BackendConfig config = backend->config();
    config.port = port;
    backend->stop();
    backend = BackendProcess::start(config);
    ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
    ASSERT_TRUE(clock.fire());
    ASSERT_TRUE(waitUntil([&] { return state->online() && storedDeviceId() != enrolled; }, 15s));
    EXPECT_EQ(state->hostId(), storedDeviceId());
    EXPECT_EQ(state->deviceChat()->deviceId(), storedDeviceId());
    EXPECT_TRUE(waitUntil([&] { return state->deviceChat()->generation().has_value(); }));
}

TEST_F(HostScreenStateTest, RemovalFromTheQueueShutsDownInTwoPhasesAndExitsWithZero)
{
    start();
    ASSERT_TRUE(waitOnline());
    const QString deviceId = *state->hostId();
    ASSERT_TRUE(runTask(master->removeDeviceFromQueue(deviceId, backend->tenantId())));
    ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
    ASSERT_TRUE(clock.fire());
    ASSERT_TRUE(waitUntil([&] { return !exitCodes.empty(); }, 10s));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(state->deviceChat(), nullptr);
    std::optional<zembra::MasterDevice> row = listed(deviceId);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->online);
    // Nobody signed in to the tenant cloud: no sign-out to fail.
    EXPECT_FALSE(logged("sign out device Cloud session"));
    EXPECT_FALSE(logged("timed out"));
}

TEST_F(HostScreenStateTest, ASessionEndedByTheTechnicianIsReleasedAndTheReceiverReturnsOnline)
{
    // The screen to share, and a native program that grants capture and input.
    zembra::test::WebrtcXvfbDisplay display;
    ASSERT_TRUE(display.start(QSize(640, 480))) << display.error().toStdString();
    zembra::MethodChannel(messenger, QStringLiteral("zembra/macos_receiver"))
        .setMethodCallHandler([](const zembra::MethodCall& call, zembra::MethodChannel::Reply reply) {
            reply(call.method == "mainDisplayId" ? zembra::MethodResult::success(std::int64_t(1))
                                                 : zembra::MethodResult::success(true));
        });
    start();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitUntil([&] { return clock.live() == 1; }));
    const QString deviceId = *state->hostId();
    const zembra::MasterDeviceClaim claim = runTask(master->claimDevice(deviceId, backend->tenantId()));
    ASSERT_TRUE(clock.fire());
    ASSERT_TRUE(waitUntil([&] { return state->sessionId() == claim.sessionId && state->remoteControlHost(); }));
    // The host session is up and signalling once its start (which pushes the offer) has ended.
    ASSERT_TRUE(waitUntil([&] { return logged("send SDP role=device type=offer") && !state->sessionStarting(); }, 15s));
    ASSERT_FALSE(state->errorText()) << state->errorText()->toStdString();
    window.calls.clear();

    // The technician ends the session at the backend: the receiver's next pull is refused, and
    // the receiver releases, brings its window back and waits in the queue again.
    zembra::ZembraCloudApi operatorSessions({.baseUrl = backend->baseUrl()});
    runTask(operatorSessions.releaseSession(QStringLiteral("operator"), claim.sessionId, claim.operatorToken));
    ASSERT_TRUE(waitUntil([&] { return state->online() && !state->sessionId(); }, 20s));
    EXPECT_TRUE(logged("poll failed role=device error=HTTP 410"));
    EXPECT_FALSE(state->errorText()) << state->errorText()->toStdString();
    EXPECT_EQ(state->sessionState(), RemoteSessionState::connecting);
    EXPECT_EQ(state->remoteControlHost(), nullptr);
    EXPECT_EQ(window.calls.mid(0, 3), (QStringList{"restore", "show", "focus"}));
    std::optional<zembra::MasterDevice> row = listed(deviceId);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->online);
    EXPECT_FALSE(row->busy);
}

// A backend that enrols the device, answers its heartbeats with `heartbeat` and lists an empty chat;
// it never answers anything else.
zembra::test::ScriptedHttpServer::Script answeringOnlyPresence(QByteArray heartbeat)
{
    return [heartbeat](const zembra::test::ScriptedHttpServer::Request& request) {
        using Response = zembra::test::ScriptedHttpServer::Response;
        const QByteArray path = request.path;
        if (path.endsWith("zembra_device_enroll_with_package")) {
            return Response{.body = R"({"deviceId":"dev-stall","deviceToken":"tok-stall","tenantId":"t"})"};
        }
        if (path.endsWith("zembra_device_heartbeat")) {
            return Response{.body = heartbeat};
        }
        if (path.endsWith("zembra_device_chat")) {
            return Response{.body = R"({"generation":"g1","messages":[]})"};
        }
        return Response{.stall = true};
    };
}

// A backend that asks for the shutdown and then never answers the offline notice.
class StalledShutdownTest : public HostScreenStateTest {
protected:
    zembra::test::ScriptedHttpServer server{answeringOnlyPresence(R"({"deviceId":"dev-stall","shutdownRequested":true})")};
};

TEST_F(StalledShutdownTest, AHungStepIsAbandonedAfterTwoSeconds)
{
    start(platform(server.baseUrl()));
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(waitUntil([&] { return !exitCodes.empty(); }, 15s));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(logged("[Zembra][qs-close] publish offline timed out; continuing shutdown"));
    EXPECT_GE(elapsed.elapsed(), 1900);
}

TEST_F(StalledShutdownTest, ATeardownPastTheLimitShowsTheFailureAndExitsWhenItEnds)
{
    HostScreenState::Platform shortLimit = platform(server.baseUrl());
    shortLimit.shutdownLimit = 500ms;
    start(std::move(shortLimit));
    ASSERT_TRUE(waitUntil([&] { return state->errorText().has_value() && !state->closing(); }, 15s));
    EXPECT_EQ(state->errorText(), "Chiusura QS non completata: tempo di attesa scaduto.");
    // No chip that still claims to wait: the failure shows with its reset button.
    EXPECT_EQ(state->sessionState(), RemoteSessionState::failed);
    EXPECT_FALSE(state->online());
    EXPECT_TRUE(exitCodes.empty());
    ASSERT_TRUE(waitUntil([&] { return !exitCodes.empty(); }, 10s));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

// A backend that lets the receiver go online and then answers nothing else: a reset waits in the
// session's release when the backend asks for the shutdown, and the shutdown runs out of time.
class ResetThenShutdownTest : public HostScreenStateTest {
protected:
    zembra::test::ScriptedHttpServer server{answeringOnlyPresence(R"({"deviceId":"dev-stall","hostToken":"host-token"})")};
};

TEST_F(ResetThenShutdownTest, AShutdownThatTakesOverAResetAndFailsLeavesTheResetButtonWorking)
{
    HostScreenState::Platform shortLimit = platform(server.baseUrl());
    shortLimit.shutdownLimit = 500ms;
    start(std::move(shortLimit));
    ASSERT_TRUE(waitOnline());
    Access::sessionId(*state) = QStringLiteral("session-1");
    Access::hostToken(*state) = QStringLiteral("host-token");
    auto reset = state->resetAndGoOnline();
    ASSERT_TRUE(state->resetting());
    auto shutdown = Access::shutdown(*state);
    ASSERT_TRUE(waitUntil([&] { return state->errorText().has_value() && !state->closing(); }, 10s));
    EXPECT_EQ(state->errorText(), "Chiusura QS non completata: tempo di attesa scaduto.");
    EXPECT_FALSE(state->resetting()) << "the shutdown took the reset over";
    EXPECT_FALSE(state->busy());
    // The person's reset runs at once, not after the late exit.
    auto again = state->resetAndGoOnline();
    EXPECT_TRUE(state->resetting());
    EXPECT_TRUE(state->busy());
    EXPECT_TRUE(exitCodes.empty());
}

}  // namespace
