// A support session as its users meet it: the real receiver program on a display of its own, the
// technician's console (the test-support program) on another, the local backend between them. The
// test acts as the two people: it paints on the receiver's display and watches it there (a probe
// client), and it looks at and works the console's display.

#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/session/remote_control_protocol.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "tests/e2e/e2e_programs.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/protocol_test_viewer.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

// After gtest: Xlib's macros (None, Status, …) would break its headers.
#include "tests/support/x11_input_probe.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::E2eProgram;
using test::runTask;
using test::spin;
using test::waitUntil;

constexpr QSize receiverScreen(1280, 800);
constexpr QSize consoleScreen(1280, 800);
// A strip of the receiver's root window that no window covers (its window is centred, the probe on
// the left): the whole height, so that its picture in the console gives the view's scale.
const QRect paintedStrip(1160, 0, 120, 800);
const QColor paintedColor(200, 30, 160);
// The probe covers the left strip, where the technician's pointer goes.
constexpr int probeWidth = 140;
const QPoint pointerTarget(70, 400);

// Where a point of the receiver's screen is on the console's screen, read from the painted strip's
// picture there.
struct ViewMapping {
    QRect strip;  // on the console's screen

    double scaleX() const { return double(strip.width()) / paintedStrip.width(); }
    double scaleY() const { return double(strip.height()) / paintedStrip.height(); }
    QPoint toConsole(QPoint receiver) const
    {
        return {int(strip.right() + 1 - (receiverScreen.width() - receiver.x() - 0.5) * scaleX()),
                int(strip.top() + (receiver.y() + 0.5) * scaleY())};
    }
};

// The technician's hand on the console's display.
class ConsoleHand {
public:
    explicit ConsoleHand(const QString& name) : _display(XOpenDisplay(name.toLatin1().constData())) {}
    ~ConsoleHand()
    {
        if (_display) {
            XCloseDisplay(_display);
        }
    }
    bool ready() const { return _display != nullptr; }
    void move(QPoint point)
    {
        XTestFakeMotionEvent(_display, 0, point.x(), point.y(), CurrentTime);
        XSync(_display, False);
    }
    void button(unsigned button)
    {
        XTestFakeButtonEvent(_display, button, True, CurrentTime);
        XTestFakeButtonEvent(_display, button, False, CurrentTime);
        XSync(_display, False);
    }
    void key(KeySym symbol)
    {
        const KeyCode code = XKeysymToKeycode(_display, symbol);
        XTestFakeKeyEvent(_display, code, True, CurrentTime);
        XTestFakeKeyEvent(_display, code, False, CurrentTime);
        XSync(_display, False);
    }

private:
    Display* _display;
};

class SupportSessionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString isolation = test::enterOwnNetworkNamespace();
        if (!isolation.isEmpty()) {
            GTEST_SKIP() << isolation.toStdString()
                         << ": the receiver is built for a fixed backend address, which only a namespace of its own keeps this test's";
        }
        // Started inside the namespace: a bus on an abstract socket is seen only from there.
        receiverBus = std::make_unique<test::PrivateSessionBus>();
        consoleBus = std::make_unique<test::PrivateSessionBus>();
        ASSERT_TRUE(*build_settings::deploymentPackageId)
            << "the build has no deployment package (scripts/build generates local/deployment-package.env)";
        ASSERT_TRUE(state.isValid() && receiverHome.isValid() && consoleHome.isValid());
        qputenv("XDG_CONFIG_HOME", state.path().toUtf8());
        config.statePath = state.filePath(QStringLiteral("backend-state.json"));
        backend = test::startBuildBackend(config);
        config = backend->config();
        auth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        master = std::make_unique<ZembraMasterApi>(
            ZembraMasterApi::Options{.idTokenProvider = [this] { return auth->idToken(); }, .baseUrl = backend->baseUrl()});
    }

    void TearDown() override
    {
        if (HasFailure() && backend) {
            std::cerr << "backend: " << backend->errorOutput().right(4000).toStdString() << "\n";
        }
    }

    // The receiver on its display, with the painted strip and the probe, online in the queue.
    void startReceiver()
    {
        ASSERT_TRUE(receiverDisplay.start(receiverScreen)) << receiverDisplay.error().toStdString();
        ASSERT_FALSE(receiverBus->address().isEmpty()) << receiverBus->failure().toStdString();
        notifications = std::make_unique<test::FakeNotificationDaemon>(receiverBus->connect(QStringLiteral("notifications")),
                                                                       test::FakeNotificationDaemon::Options{});
        receiverDisplay.fill(paintedStrip, paintedColor);
        probe = std::make_unique<test::X11InputProbe>(receiverDisplay.name(), probeWidth, receiverScreen.height());
        ASSERT_TRUE(probe->ready());
        const QProcessEnvironment environment =
            test::desktopEnvironment(receiverHome.path(), receiverBus->address(), receiverDisplay.name());
        const QString keyring = test::unlockKeyring(environment);
        ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
        ASSERT_TRUE(receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {}, environment));
        const std::optional<MasterDevice> online = waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 60s);
        ASSERT_TRUE(online) << receiver.output().toStdString();
        device = *online;
    }

    // The technician's console opened for the receiver: it claims it and connects.
    void startConsole()
    {
        if (consoleDisplay.name().isEmpty()) {
            ASSERT_TRUE(consoleDisplay.start(consoleScreen)) << consoleDisplay.error().toStdString();
            ASSERT_FALSE(consoleBus->address().isEmpty()) << consoleBus->failure().toStdString();
        }
        QProcessEnvironment environment = test::desktopEnvironment(consoleHome.path(), consoleBus->address(), consoleDisplay.name());
        environment.insert(QStringLiteral("ZEMBRA_OPERATOR_PASSWORD"), backend->operatorPassword());
        console = std::make_unique<E2eProgram>();
        ASSERT_TRUE(console->start(QStringLiteral(ZEMBRA_OPERATOR_CONSOLE),
                                   {QStringLiteral("--backend"), backend->baseUrl(), QStringLiteral("--email"),
                                    backend->operatorEmail(), QStringLiteral("--device"), device.deviceId},
                                   environment));
        ASSERT_TRUE(console->waitForOutput(QStringLiteral("console ready"), 40s)) << console->output().toStdString();
    }

    // The receiver online, the console opened for it, and the receiver's screen shown there.
    void startSession()
    {
        startReceiver();
        ASSERT_FALSE(HasFatalFailure());
        startConsole();
        ASSERT_FALSE(HasFatalFailure());
        view = waitForPicture();
        ASSERT_TRUE(view) << "the console never showed the receiver's screen\n" << console->output().toStdString();
    }

    // The painted strip as the console shows it, once the receiver's screen is there.
    std::optional<ViewMapping> waitForPicture(std::chrono::milliseconds limit = 60s)
    {
        std::optional<ViewMapping> mapping;
        waitUntil(
            [&] {
                const QRect strip = test::areaOfColor(test::grabScreen(consoleDisplay.name()), paintedColor, 400);
                if (strip.isEmpty()) {
                    spin(300ms);
                    return false;
                }
                mapping = ViewMapping{strip};
                return true;
            },
            limit);
        return mapping;
    }

    std::optional<MasterDevice> waitForDevice(std::function<bool(const MasterDevice&)> condition, std::chrono::milliseconds limit)
    {
        std::optional<MasterDevice> found;
        waitUntil(
            [&] {
                QList<MasterDevice> devices;
                try {
                    devices = runTask(master->listDevices(backend->tenantId()));
                } catch (const std::exception& error) {
                    // The test's own technician client is not what is under test: ask again.
                    std::cerr << "listing devices failed: " << error.what() << "\n";
                }
                for (const MasterDevice& candidate : devices) {
                    if ((device.deviceId.isEmpty() || candidate.deviceId == device.deviceId) && condition(candidate)) {
                        found = candidate;
                        return true;
                    }
                }
                spin(300ms);
                return false;
            },
            limit);
        return found;
    }

    // Moves the technician's pointer over the picture until the receiver's display reports it
    // (input is granted a moment after the picture shows).
    bool pointerReachesReceiver(ConsoleHand& hand, const ViewMapping& view)
    {
        const QPoint target = view.toConsole(pointerTarget);
        int nudge = 0;
        return waitUntil(
            [&] {
                hand.move(target + QPoint(nudge++ % 2 ? 6 : 0, 0));
                return !probe->next(1, {MotionNotify}, 300).empty();
            },
            30s);
    }

    // Whether the console shows a widget of that object name, asked until it answers `shown`.
    bool consoleShows(const QString& name, bool shown, std::chrono::milliseconds limit)
    {
        const QString expected = QStringLiteral("visible %1 %2").arg(name, shown ? QStringLiteral("yes") : QStringLiteral("no"));
        return waitUntil(
            [&] {
                const qsizetype seen = console->output().size();
                console->process().write(QStringLiteral("visible %1\n").arg(name).toUtf8());
                const bool answered = waitUntil([&] { return console->output().indexOf(u'\n', seen) >= 0 &&
                                                             console->output().indexOf(QStringLiteral("visible ") + name, seen) >= 0; },
                                                5s);
                if (answered && console->output().indexOf(expected, seen) >= 0) {
                    return true;
                }
                spin(300ms);
                return false;
            },
            limit);
    }

    QString receiverLogs() { return receiver.output(); }

    QTemporaryDir state;
    QTemporaryDir receiverHome;
    QTemporaryDir consoleHome;
    test::BackendConfig config = test::BackendConfig::standard();
    std::unique_ptr<test::BackendProcess> backend;
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<ZembraMasterApi> master;
    MasterDevice device;
    test::WebrtcXvfbDisplay receiverDisplay;
    test::WebrtcXvfbDisplay consoleDisplay;
    std::unique_ptr<test::PrivateSessionBus> receiverBus;
    std::unique_ptr<test::PrivateSessionBus> consoleBus;
    std::unique_ptr<test::FakeNotificationDaemon> notifications;
    std::unique_ptr<test::X11InputProbe> probe;
    E2eProgram receiver;
    std::unique_ptr<E2eProgram> console;
    std::optional<ViewMapping> view;
};

// Every secret a log could leak: the ones the test knows, and anything shaped like a bearer token
// (a JWT, or the backend's 256-bit random tokens: device, session and refresh tokens).
std::vector<QString> leakedSecrets(const QString& log, const std::vector<QString>& secrets)
{
    std::vector<QString> leaks;
    for (const QString& secret : secrets) {
        if (!secret.isEmpty() && log.contains(secret)) {
            leaks.push_back(secret.left(6) + QStringLiteral("…"));
        }
    }
    static const QRegularExpression tokenShape(QStringLiteral(R"((eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})|([A-Za-z0-9_-]{43,}))"));
    for (auto match = tokenShape.globalMatch(log); match.hasNext();) {
        leaks.push_back(match.next().captured(0).left(12) + QStringLiteral("…"));
    }
    return leaks;
}

TEST_F(SupportSessionE2E, AWholeSessionThroughTheRealProgramsLeavesNoSecretInAnyLog)
{
    // The receiver's screen in the console: the strip painted on its display, at its place.
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 30s)) << console->output().toStdString();
    EXPECT_NEAR(view->scaleX(), view->scaleY(), 0.05) << "the picture is distorted";

    // The technician's pointer, buttons, wheel and keys land on the receiver's display.
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(hand.ready());
    ASSERT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();
    // From a point beside the target (a move to where the pointer already is reports nothing).
    hand.move(view->toConsole(pointerTarget + QPoint(20, 20)));
    probe->next(100, {MotionNotify}, 800);
    hand.move(view->toConsole(pointerTarget));
    const std::vector<XEvent> moved = probe->next(1, {MotionNotify});
    ASSERT_EQ(moved.size(), 1u);
    const int tolerance = int(2 / view->scaleX()) + 2;
    EXPECT_NEAR(moved[0].xmotion.x_root, pointerTarget.x(), tolerance);
    EXPECT_NEAR(moved[0].xmotion.y_root, pointerTarget.y(), tolerance);

    hand.button(1);
    const std::vector<XEvent> clicked = probe->next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicked.size(), 2u);
    EXPECT_EQ(clicked[0].type, ButtonPress);
    EXPECT_EQ(clicked[0].xbutton.button, 1u);

    hand.button(5);
    const std::vector<XEvent> wheel = probe->next(1, {ButtonPress});
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].xbutton.button, 5u) << "a wheel turn down scrolls down";

    // Keys go to the window under the receiver's pointer: the probe.
    XSetInputFocus(probe->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(probe->display(), False);
    hand.key(XK_a);
    const std::vector<XEvent> keys = probe->next(2, {KeyPress, KeyRelease});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(probe->keysymOf(keys[0].xkey.keycode), KeySym(XK_a));

    // The technician closes the console: the session ends and the receiver is online and listed again.
    console->process().closeWriteChannel();
    ASSERT_TRUE(console->waitForExit(20s)) << console->output().toStdString();
    EXPECT_EQ(console->process().exitCode(), 0);
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 60s)) << receiverLogs().toStdString();

    // Removed from the queue with a shutdown, the program ends with 0.
    ASSERT_TRUE(runTask(master->removeDeviceFromQueue(device.deviceId, backend->tenantId())));
    ASSERT_TRUE(receiver.waitForExit(60s)) << receiverLogs().toStdString();
    EXPECT_EQ(receiver.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver.process().exitCode(), 0);

    const std::vector<QString> secrets{backend->packageToken(), backend->operatorPassword(),
                                       runTask(auth->idToken()).value_or(QString())};
    for (const auto& [name, log] : {std::pair{"receiver", receiverLogs()}, std::pair{"console", console->output()},
                                    std::pair{"backend", backend->errorOutput()}}) {
        EXPECT_FALSE(log.isEmpty()) << name << " wrote nothing: nothing was checked";
        const std::vector<QString> leaks = leakedSecrets(log, secrets);
        EXPECT_TRUE(leaks.empty()) << name << " logged " << leaks.size() << " secret(s), first "
                                   << (leaks.empty() ? std::string() : leaks.front().toStdString());
    }
}

// A peer that claims the device and speaks the protocol badly.
TEST_F(SupportSessionE2E, AHostilePeerInjectsNothingAndTheNextSessionIsServed)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    ZembraCloudApi api(ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
    const MasterDeviceClaim claim = runTask(master->claimDevice(device.deviceId, backend->tenantId()));
    CloudSignalingChannel signaling({.api = &api,
                                     .role = QStringLiteral("operator"),
                                     .sessionId = claim.sessionId,
                                     .token = claim.operatorToken,
                                     .peerName = device.displayName,
                                     .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {}});
    test::ProtocolTestViewer peer({.signaling = &signaling});
    ASSERT_TRUE(waitUntil([&] { return peer.controlOpen(); }, 60s)) << receiverLogs().toStdString();
    // Input is taken once the receiver has told its capabilities.
    ASSERT_TRUE(waitUntil([&] { return peer.last(QStringLiteral("HostCapabilities")).has_value(); }, 20s));
    probe->next(100, {MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease}, 300);

    const std::shared_ptr<RtcDataChannel> control = peer.channel(QString::fromLatin1(kControlChannel));
    ASSERT_TRUE(control);
    const QString huge(200 * 1024, QLatin1Char('x'));
    const QStringList texts{
        QStringLiteral("not json at all"),
        QStringLiteral("[1, 2, 3]"),
        QStringLiteral("{\"type\": [\"MouseDown\"]}"),
        QStringLiteral("{\"type\": \"MouseDown\", \"x\": NaN, \"y\": 0.5, \"button\": 0}"),
        QStringLiteral("{\"type\": \"MouseDown\", \"x\": 1e400, \"y\": 0.5, \"button\": 0}"),
        QStringLiteral("{\"type\": \"MouseDown\", \"x\": 0.5, \"y\": 0.5, \"button\": 99}"),
        QStringLiteral("{\"type\": \"MouseDown\", \"x\": \"0.5\", \"y\": 0.5, \"button\": \"0\"}"),
        QStringLiteral("{\"type\": \"KeyDown\", \"usbHidUsage\": 99999999999}"),
        QStringLiteral("{\"type\": \"KeyDown\", \"key\": \"") + huge + QStringLiteral("\"}"),
        QStringLiteral("{\"type\": \"TextInput\", \"text\": 12}"),
        QStringLiteral("{\"type\": \"") + huge + QStringLiteral("\"}"),
        QStringLiteral("{\"type\": \"NoSuchMessage\", \"requestId\": \"r1\"}"),
        QStringLiteral("{\"type\": \"SetQuality\", \"requestId\": 5, \"preset\": {\"a\": 1}}"),
        QStringLiteral("{\"type\": \"FileTransferOffer\", \"id\": \"../../escape\", \"name\": \"../../escape.txt\", \"sizeBytes\": 10}"),
    };
    for (const QString& text : texts) {
        control->sendText(text);
    }
    control->sendBinary(QByteArray(1024, '\x01'));
    // Input and offers on channels that do not carry them.
    const QByteArray move = R"({"type": "MouseDown", "x": 0.05, "y": 0.5, "button": 0})";
    for (const char* label : {kFramesChannel, kRelayFramesChannel}) {
        if (const auto channel = peer.channel(QString::fromLatin1(label)); channel && channel->state() == RtcDataChannelState::open) {
            channel->sendText(QString::fromUtf8(move));
            channel->sendBinary(QByteArray(64, '\xff'));
        }
    }
    const QStringList offers{
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t1", "name": "../../../escape.txt", "sizeBytes": 10})"),
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t2", "name": "/etc/passwd", "sizeBytes": -1})"),
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t3", "name": "big.bin", "sizeBytes": 1e400})"),
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "../t4", "name": "x", "sizeBytes": 1})"),
    };
    for (const char* label : {kFileTransferChannel, kFileTransferReturnChannel}) {
        if (const auto channel = peer.channel(QString::fromLatin1(label)); channel && channel->state() == RtcDataChannelState::open) {
            for (const QString& offer : offers) {
                channel->sendText(offer);
            }
            channel->sendBinary(QByteArray(16 * 1024, '\x02'));
            channel->sendText(QString::fromUtf8(move));
        }
    }

    // Then one sound move: it is the first thing that reaches the display, and the receiver still answers.
    peer.send(Json{{"type", "MouseMove"}, {"x", double(pointerTarget.x()) / receiverScreen.width()},
                   {"y", double(pointerTarget.y()) / receiverScreen.height()}});
    const std::vector<XEvent> events = probe->next(1, {MotionNotify, ButtonPress, KeyPress});
    ASSERT_EQ(events.size(), 1u) << "the receiver no longer takes input\n" << receiverLogs().toStdString();
    EXPECT_EQ(events[0].type, MotionNotify) << "a malformed message was injected";
    EXPECT_TRUE(probe->next(1, {ButtonPress, KeyPress}, 1500).empty()) << "a malformed message was injected";
    EXPECT_TRUE(receiver.running());

    // No file anywhere but where the person chooses: nothing named by the peer exists.
    QDirIterator files(QDir(receiverHome.path()).absolutePath() + QStringLiteral("/.."), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(path.endsWith(QStringLiteral("escape.txt")) || path.endsWith(QStringLiteral("big.bin")) ||
                     path.contains(QStringLiteral(".zembra-part")))
            << path.toStdString();
    }

    // The hostile session ends; the receiver is online again and serves the technician's console.
    peer.dispose();
    runTask(api.releaseSession(QStringLiteral("operator"), claim.sessionId, claim.operatorToken));
    runTask(signaling.dispose());
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 60s)) << receiverLogs().toStdString();
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    view = waitForPicture();
    ASSERT_TRUE(view) << console->output().toStdString();
    ConsoleHand hand(consoleDisplay.name());
    EXPECT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();
}

// The backend stops while the receiver waits online and comes back on the same address and state.
TEST_F(SupportSessionE2E, TheReceiverComesBackOnlineAfterTheBackendRestartsWithoutEnrollingAgain)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    backend->stop();
    // Long enough for the receiver's presence and queue calls to fail against a closed port.
    spin(8s);
    ASSERT_TRUE(receiver.running()) << receiverLogs().toStdString();
    backend = test::startBuildBackend(config);
    // The backend signs with a key of its own making each start: the test's technician signs in again.
    runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    const std::optional<MasterDevice> online = waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 90s);
    ASSERT_TRUE(online) << receiverLogs().toStdString();
    const QList<MasterDevice> devices = runTask(master->listDevices(backend->tenantId()));
    EXPECT_EQ(devices.size(), 1) << "the receiver enrolled again";
}

// In the backend's place, one that answers 500 and then one that never answers: the receiver's
// calls give up and try again (it keeps calling), and it is online again once the backend is back.
TEST_F(SupportSessionE2E, TheReceiverRidesOutABackendThatFailsOrStallsAndRecovers)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    const quint16 port = backend->port();
    backend->stop();
    for (const bool stall : {false, true}) {
        test::ScriptedHttpServer broken(
            [stall](const test::ScriptedHttpServer::Request&) {
                return test::ScriptedHttpServer::Response{.status = 500, .body = R"({"error":"internal"})", .stall = stall};
            },
            port);
        ASSERT_EQ(broken.port(), port);
        // More calls than the receiver makes at once: each earlier one gave up within its limit.
        EXPECT_TRUE(waitUntil([&] { return broken.requests().size() >= 6; }, 90s))
            << (stall ? "stalled" : "500") << ": " << broken.requests().size() << " calls\n" << receiverLogs().toStdString();
        ASSERT_TRUE(receiver.running()) << receiverLogs().toStdString();
    }
    backend = test::startBuildBackend(config);
    runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    EXPECT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 90s)) << receiverLogs().toStdString();
}

// The console is killed mid-session: the receiver notices and is online again.
TEST_F(SupportSessionE2E, TheReceiverIsOnlineAgainAfterTheConsoleIsKilledMidSession)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ::kill(console->process().processId(), SIGKILL);
    ASSERT_TRUE(console->waitForExit(10s));
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 170s)) << receiverLogs().toStdString();
    EXPECT_TRUE(receiver.running());
}

// The peers' path fails for 10 s mid-session (signalling through the backend goes on).
TEST_F(SupportSessionE2E, AShortNetworkCutIsRecoveredWithPictureAndInput)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();

    QElapsedTimer cut;
    cut.start();
    const QString dropped = test::dropPeerTraffic(true, backend->port());
    ASSERT_TRUE(dropped.isEmpty()) << dropped.toStdString();
    EXPECT_TRUE(consoleShows(QStringLiteral("reconnecting"), true, 30s)) << "the console never showed \"Riconnessione…\"";
    spin(std::chrono::milliseconds(std::max<qint64>(0, 10000 - cut.elapsed())));
    const QString restored = test::dropPeerTraffic(false, backend->port());
    ASSERT_TRUE(restored.isEmpty()) << restored.toStdString();

    ASSERT_TRUE(consoleShows(QStringLiteral("reconnecting"), false, 60s)) << console->output().toStdString();
    // The picture is live again: a colour painted now shows in the console.
    const QColor repainted(30, 200, 60);
    receiverDisplay.fill(paintedStrip, repainted);
    EXPECT_TRUE(waitUntil(
        [&] {
            spin(200ms);
            return !test::areaOfColor(test::grabScreen(consoleDisplay.name()), repainted, 400).isEmpty();
        },
        30s))
        << "no picture after the cut";
    EXPECT_TRUE(pointerReachesReceiver(hand, *view)) << "no input after the cut\n"
                                                   << receiverLogs().toStdString() << console->output().toStdString();
    EXPECT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 5s)) << "the session ended instead of recovering";
}

// A cut longer than the 120 s recovery window ends the session on both sides.
TEST_F(SupportSessionE2E, ACutLongerThanTheRecoveryWindowEndsTheSessionOnBothSides)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    const QString dropped = test::dropPeerTraffic(true, backend->port());
    ASSERT_TRUE(dropped.isEmpty()) << dropped.toStdString();
    ASSERT_TRUE(consoleShows(QStringLiteral("reconnecting"), true, 30s));
    // The receiver gives the session up when its window has passed and waits in the queue again.
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 170s)) << receiverLogs().toStdString();
    EXPECT_TRUE(consoleShows(QStringLiteral("remoteView"), false, 30s)) << "the console still shows the session";
    EXPECT_TRUE(receiver.running());
}

}  // namespace
}  // namespace zembra
