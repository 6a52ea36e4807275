#pragma once

// A support session as its users meet it: the real receiver program on a display of its own, the
// technician's console (the test-support program) on another, the local backend between them. The
// test acts as the two people: it paints on the receiver's display and watches it there (a probe
// client), and it looks at and works the console's display.

#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/session/protocol/remote_control_protocol.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "tests/e2e/e2e_programs.h"
#include "tests/support/accessibility_tree.h"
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
#include <tuple>
#include <iostream>

// After gtest: Xlib's macros (None, Status, …) would break its headers.
#include "tests/support/x11_input_probe.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace zembra {

using namespace std::chrono_literals;

using test::E2eProgram;
using test::runTask;
using test::spin;
using test::waitUntil;

inline constexpr QSize receiverScreen(1280, 800);
inline constexpr QSize consoleScreen(1280, 800);
// A strip of the receiver's root window that no window covers (its window is centred, the probe on
// the left): the whole height, so that its picture in the console gives the view's scale.
inline const QRect paintedStrip(1160, 0, 120, 800);
inline const QColor paintedColor(200, 30, 160);
// The probe covers the left strip, where the technician's pointer goes.
inline constexpr int probeWidth = 140;
inline const QPoint pointerTarget(70, 400);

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
using ConsoleHand = test::XHand;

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
    void startConsole(const QStringList& extraArguments = {})
    {
        if (consoleDisplay.name().isEmpty()) {
            ASSERT_TRUE(consoleDisplay.start(consoleScreen)) << consoleDisplay.error().toStdString();
            ASSERT_FALSE(consoleBus->address().isEmpty()) << consoleBus->failure().toStdString();
        }
        QProcessEnvironment environment = test::desktopEnvironment(consoleHome.path(), consoleBus->address(), consoleDisplay.name());
        environment.insert(QStringLiteral("ZEMBRA_OPERATOR_PASSWORD"), backend->operatorPassword());
        console = std::make_unique<E2eProgram>();
        if (consoleNetwork) {
            consoleNetwork->join(*console);
        }
        ASSERT_TRUE(console->start(QStringLiteral(ZEMBRA_OPERATOR_CONSOLE),
                                   QStringList{QStringLiteral("--backend"), backend->baseUrl(), QStringLiteral("--email"),
                                    backend->operatorEmail(), QStringLiteral("--device"), device.deviceId} +
                                       extraArguments,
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

    // The painted strip as the console shows it, once the receiver's screen is there and its place
    // stands still (the console's window may still be growing to its session size).
    std::optional<ViewMapping> waitForPicture(std::chrono::milliseconds limit = 60s)
    {
        std::optional<ViewMapping> mapping;
        QRect previous;
        waitUntil(
            [&] {
                const QRect strip = test::areaOfColor(test::grabScreen(consoleDisplay.name()), paintedColor, 400);
                if (strip.isEmpty() || strip != previous) {
                    previous = strip;
                    spin(300ms);
                    return false;
                }
                mapping = ViewMapping{strip};
                return true;
            },
            limit);
        return mapping;
    }

    std::optional<MasterDevice> waitForDevice(const std::function<bool(const MasterDevice&)>& condition, std::chrono::milliseconds limit)
    {
        return test::waitForListedDevice(*master, backend->tenantId(), device.deviceId, condition, limit);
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

    // A key the technician presses lands on the receiver's display. Keys go to the window under
    // the receiver's pointer: the probe. Call with ASSERT_NO_FATAL_FAILURE.
    void keyReachesReceiver(ConsoleHand& hand)
    {
        XSetInputFocus(probe->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(probe->display(), False);
        hand.key(XK_a);
        const std::vector<XEvent> keys = probe->next(2, {KeyPress, KeyRelease});
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(probe->keysymOf(keys[0].xkey.keycode), KeySym(XK_a));
    }

    // The chat both ways: the technician writes in the console's chat; the person is told (a
    // desktop notification), opens the chat from it and answers there; the console shows the
    // answer; both chats close. Call with ASSERT_NO_FATAL_FAILURE.
    void chatBothWays(test::AccessibilityTree& screen)
    {
        const test::SupportPrograms two = people();
        const QString question = QStringLiteral("Buongiorno, apro le impostazioni di rete");
        const QString reply = QStringLiteral("Va bene, grazie (risposta 42)");
        const QString consoleChat = QStringLiteral("Chat con ") + device.displayName;
        const QString receiverChat = QStringLiteral("Chat con il tecnico");
        ASSERT_TRUE(test::consoleToolbarClick(*console, two.consoleHand, QStringLiteral("Chat con il tecnico")));
        ASSERT_TRUE(test::waitForWindow(consoleDisplay.name(), consoleChat, 30s)) << console->output().toStdString();
        two.consoleHand.focusWindow(consoleChat);
        two.consoleHand.type(question);
        two.consoleHand.key(XK_Return);
        const auto notified = [&](const QString& text) -> std::optional<uint> {
            for (const auto& notification : notifications->notifications()) {
                if (notification.body.contains(text)) {
                    return notification.serverId;
                }
            }
            return std::nullopt;
        };
        ASSERT_TRUE(waitUntil([&] { return notified(question).has_value(); }, 60s))
            << "the person was never shown the technician's message\n" << receiverLogs().right(3000).toStdString();
        notifications->invokeAction(*notified(question), QStringLiteral("default"));
        ASSERT_TRUE(test::waitForWindow(receiverDisplay.name(), receiverChat, 30s)) << receiverLogs().right(3000).toStdString();
        EXPECT_TRUE(screen.waitForText(question, 30s)) << "the receiver's chat does not show the message\n" << screen.failure().toStdString();
        spin(300ms);
        two.receiverHand.focusWindow(receiverChat);
        two.receiverHand.type(reply);
        two.receiverHand.key(XK_Return);
        EXPECT_TRUE(waitUntil(
            [&] {
                spin(300ms);
                return test::consoleWhere(*console, reply).has_value();
            },
            60s))
            << "the console's chat never showed the person's answer\n" << console->output().right(3000).toStdString();
        for (const auto& [display, title, chatHand] :
             {std::tuple{consoleDisplay.name(), consoleChat, &two.consoleHand}, std::tuple{receiverDisplay.name(), receiverChat, &two.receiverHand}}) {
            EXPECT_TRUE(waitUntil(
                [&] {
                    chatHand->focusWindow(title);
                    chatHand->key(XK_Escape);
                    return test::waitForWindowGone(display, title, 2s);
                },
                30s))
                << title.toStdString() << " does not close";
        }
    }

    // The two people's hands, for the console's toolbar and the file prompts of both programs
    // (test::sendFileFromConsole, test::sendFileFromReceiver); made once the displays run.
    test::SupportPrograms people()
    {
        if (!consoleHand) {
            consoleHand = std::make_unique<test::XHand>(consoleDisplay.name());
            receiverHand = std::make_unique<test::XHand>(receiverDisplay.name());
        }
        return {.console = *console,
                .consoleHand = *consoleHand,
                .consoleDisplay = consoleDisplay.name(),
                .receiverHand = *receiverHand,
                .receiverDisplay = receiverDisplay.name()};
    }

    // A file of `size` random bytes goes from the console to a folder the receiver's person
    // chooses (or back, `toConsole`), through both programs' prompts; the copy has the source's
    // SHA-256 and no part file is left on either side. Call with ASSERT_NO_FATAL_FAILURE. Answers
    // the stored copy's path.
    QString transferFile(bool toConsole, qint64 size, const QString& name)
    {
        const QString sources = state.filePath(toConsole ? QStringLiteral("receiver-files") : QStringLiteral("console-files"));
        const QString folder = (toConsole ? consoleHome : receiverHome).filePath(QStringLiteral("Ricevuti"));
        EXPECT_TRUE(QDir().mkpath(sources) && QDir().mkpath(folder));
        const QString source = sources + u'/' + name;
        const QString digest = test::writeRandomFile(source, size);
        EXPECT_FALSE(digest.isEmpty()) << "cannot write " << source.toStdString();
        const bool answered = toConsole ? test::sendFileFromReceiver(people(), source, folder)
                                        : test::sendFileFromConsole(people(), source, folder);
        EXPECT_TRUE(answered) << "a prompt never showed or never closed\n"
                              << console->output().right(3000).toStdString() << receiverLogs().right(3000).toStdString();
        const QString stored = folder + u'/' + name;
        EXPECT_TRUE(test::waitForFile(stored, size)) << "the file never arrived whole\n"
                                                     << console->output().right(3000).toStdString()
                                                     << receiverLogs().right(3000).toStdString();
        EXPECT_EQ(test::fileSha256(stored), digest);
        for (const QString& home : {receiverHome.path(), consoleHome.path(), state.path()}) {
            EXPECT_EQ(test::partFilesUnder(home), QStringList()) << "a part file was left";
        }
        return stored;
    }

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
    // Where the console runs when not in the test's namespace.
    const test::ReceiverNetwork* consoleNetwork = nullptr;
    std::optional<ViewMapping> view;
    std::unique_ptr<test::XHand> consoleHand;
    std::unique_ptr<test::XHand> receiverHand;
};

// Every secret a log could leak: the ones the test knows, and anything shaped like a bearer token
// (a JWT, or the backend's 256-bit random tokens: device, session and refresh tokens).
inline std::vector<QString> leakedSecrets(const QString& log, const std::vector<QString>& secrets)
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

// Paints the strip on the receiver's display in `color` and waits for it to show in the console:
// whether the picture is live.
inline bool repaintShowsInConsole(test::WebrtcXvfbDisplay& receiverDisplay, const QString& consoleDisplay, QColor color)
{
    receiverDisplay.fill(paintedStrip, color);
    return waitUntil(
        [&] {
            spin(200ms);
            return !test::areaOfColor(test::grabScreen(consoleDisplay), color, 400).isEmpty();
        },
        30s);
}

// No log of the programs, each named, holds a secret (see `leakedSecrets`).
inline void expectNoSecretInLogs(const std::vector<std::pair<const char*, QString>>& logs, const std::vector<QString>& secrets)
{
    for (const auto& [name, log] : logs) {
        EXPECT_FALSE(log.isEmpty()) << name << " wrote nothing: nothing was checked";
        const std::vector<QString> leaks = leakedSecrets(log, secrets);
        EXPECT_TRUE(leaks.empty()) << name << " logged " << leaks.size() << " secret(s), first "
                                   << (leaks.empty() ? std::string() : leaks.front().toStdString());
    }
}

// The test's own protocol peer in the technician's place: it claims the device and speaks the
// viewer's side of the protocol through `peer`, as badly as a test needs.
class ClaimingPeer {
public:
    ClaimingPeer(const test::BackendProcess& backend, ZembraMasterApi& master, const MasterDevice& device)
        : api(ZembraCloudApiOptions{.baseUrl = backend.baseUrl()}),
          claim(runTask(master.claimDevice(device.deviceId, backend.tenantId()))),
          signaling({.api = &api,
                     .role = QStringLiteral("operator"),
                     .sessionId = claim.sessionId,
                     .token = claim.operatorToken,
                     .peerName = device.displayName,
                     .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {}}),
          peer({.signaling = &signaling})
    {
    }

    // Ends the peer's session as a technician leaving would.
    void release()
    {
        peer.dispose();
        runTask(api.releaseSession(QStringLiteral("operator"), claim.sessionId, claim.operatorToken));
        runTask(signaling.dispose());
    }

    ZembraCloudApi api;
    const MasterDeviceClaim claim;
    CloudSignalingChannel signaling;
    test::ProtocolTestViewer peer;
};

}  // namespace zembra
