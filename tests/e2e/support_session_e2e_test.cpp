#include "tests/e2e/receiver_network_fixture.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/turn_server_process.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QUuid>

#include <QFileInfo>

namespace zembra {
namespace {

// The backend hands out credentials of a coturn of the test's own, as a deployment with TURN does.
class WholeSupportSessionE2E : public SupportSessionE2E {
protected:
    void SetUp() override
    {
        config.turn = test::BackendTurn{.urls = {QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(turnPort)},
                                        .secret = turnSecret};
        SupportSessionE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Started in the test's namespace, where the peers are.
        ASSERT_TRUE(turn.start({.port = turnPort, .secret = turnSecret})) << turn.error().toStdString();
    }

    // The test's namespace is its own: a fixed port is free there.
    static constexpr quint16 turnPort = 3478;
    const QString turnSecret = QUuid::createUuid().toString(QUuid::WithoutBraces);
    test::TurnServerProcess turn;
};

TEST_F(WholeSupportSessionE2E, AWholeSessionThroughTheRealProgramsLeavesNoSecretInAnyLog)
{
    const qint64 startedAt = QDateTime::currentSecsSinceEpoch();
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    // The receiver's window as the person reads it.
    test::AccessibilityTree screen(receiverBus->address());
    ASSERT_TRUE(screen.waitForWindow(QStringLiteral("Zembra - ") + config.tenants.front().name, 60s)) << screen.failure().toStdString();
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Online / in attesa"), 30s)) << screen.failure().toStdString();
    // The console as a technician who may manage the queue opens it, through a relay that keeps
    // what the backend hands it (the later --backend counts).
    test::RecordingRelay relay(backend->port());
    ASSERT_NE(relay.port(), 0);
    startConsole({QStringLiteral("--manage-devices"), QStringLiteral("--backend"), QStringLiteral("http://127.0.0.1:%1").arg(relay.port())});
    ASSERT_FALSE(HasFatalFailure());
    view = waitForPicture();
    ASSERT_TRUE(view) << "the console never showed the receiver's screen\n" << console->output().toStdString();

    // The receiver's screen in the console: the strip painted on its display, at its place.
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 30s)) << console->output().toStdString();
    EXPECT_NEAR(view->scaleX(), view->scaleY(), 0.05) << "the picture is distorted";
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Connesso"), 30s)) << screen.failure().toStdString();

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

    ASSERT_NO_FATAL_FAILURE(keyReachesReceiver(hand));

    // The chat both ways.
    ASSERT_NO_FATAL_FAILURE(chatBothWays(screen));
    const test::SupportPrograms two = people();

    // A file each way through both programs' prompts.
    ASSERT_NO_FATAL_FAILURE(transferFile(false, 3 * 1024 * 1024 + 17, QStringLiteral("Rapporto-rete.bin")));
    ASSERT_NO_FATAL_FAILURE(transferFile(true, 2 * 1024 * 1024 + 5, QStringLiteral("Schermata_errore.bin")));

    // From the toolbar the technician moves the session onto the TURN relay and keeps the live
    // picture. (This receiver offers no quality presets and the console no codec choice.)
    ASSERT_TRUE(test::consoleToolbarClick(*console, two.consoleHand, QStringLiteral("TURN")));
    EXPECT_TRUE(test::consoleToolbarWhere(*console, two.consoleHand, QStringLiteral("Connesso · TURN relay")))
        << "the console never showed the relayed route\n" << console->output().right(4000).toStdString();
    EXPECT_TRUE(repaintShowsInConsole(receiverDisplay, consoleDisplay.name(), QColor(30, 200, 60))) << "no live picture over the relay";

    // The technician ends the session: the receiver shows "Online / in attesa" and is listed again.
    ASSERT_TRUE(test::consoleToolbarClick(*console, two.consoleHand, QStringLiteral("Termina")));
    EXPECT_TRUE(consoleShows(QStringLiteral("remoteView"), false, 30s)) << "the console still shows the session";
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Online / in attesa"), 60s)) << screen.failure().toStdString();
    EXPECT_TRUE(screen.waitForNoText(QStringLiteral("Connesso"), 30s)) << screen.failure().toStdString();
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 60s)) << receiverLogs().toStdString();
    EXPECT_TRUE(waitUntil([&] { return test::consoleWhere(*console, QStringLiteral("host:") + device.deviceId).has_value(); }, 30s))
        << "the console's list does not show the receiver again";

    // "Chiudi QS e rimuovi dalla coda" from the console's list: the receiver program ends with 0.
    ASSERT_TRUE(test::consoleClick(*console, two.consoleHand, QStringLiteral("Gestisci utente")));
    ASSERT_TRUE(test::consoleClick(*console, two.consoleHand, QStringLiteral("Chiudi QS e rimuovi dalla coda")));
    ASSERT_TRUE(test::consoleClick(*console, two.consoleHand, QStringLiteral("Chiudi e rimuovi")));
    ASSERT_TRUE(receiver.waitForExit(60s)) << receiverLogs().toStdString();
    EXPECT_EQ(receiver.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver.process().exitCode(), 0);

    // The technician closes the console.
    console->process().closeWriteChannel();
    ASSERT_TRUE(console->waitForExit(20s)) << console->output().toStdString();
    EXPECT_EQ(console->process().exitCode(), 0);

    // The secrets by name: the console's own ID and refresh tokens, its session token and TURN
    // credentials as the backend handed them, and every TURN credential the session's peers can
    // have been given (the backend signs "expiry:session" with the shared secret).
    std::vector<QString> secrets{backend->packageToken(), backend->operatorPassword(), turnSecret,
                                 runTask(auth->idToken()).value_or(QString())};
    for (const char* key : {"idToken", "refreshToken", "operatorToken", "credential"}) {
        const QStringList handed = relay.valuesOf({QString::fromLatin1(key)});
        EXPECT_FALSE(handed.isEmpty()) << "the console was never handed a " << key << ": nothing checked for it";
        secrets.insert(secrets.end(), handed.begin(), handed.end());
    }
    const QStringList refreshed = relay.valuesOf({QStringLiteral("id_token"), QStringLiteral("refresh_token")});
    secrets.insert(secrets.end(), refreshed.begin(), refreshed.end());
    static const QRegularExpression claimed(QStringLiteral("claimed for session (\\S+)"));
    const QString sessionId = claimed.match(backend->errorOutput()).captured(1);
    EXPECT_FALSE(sessionId.isEmpty()) << "the backend never named the session";
    QStringList signedCredentials;
    for (qint64 at = startedAt; at <= QDateTime::currentSecsSinceEpoch(); ++at) {
        const QString username = QString::number(at + config.turn->ttlSeconds) + u':' + sessionId;
        signedCredentials.push_back(QString::fromLatin1(
            QMessageAuthenticationCode::hash(username.toUtf8(), turnSecret.toUtf8(), QCryptographicHash::Sha1).toBase64()));
    }
    for (const QString& handed : relay.valuesOf({QStringLiteral("credential")})) {
        EXPECT_TRUE(signedCredentials.contains(handed)) << "the TURN credentials are not signed as this test assumes";
    }
    secrets.insert(secrets.end(), signedCredentials.begin(), signedCredentials.end());
    expectNoSecretInLogs({{"receiver", receiverLogs()}, {"console", console->output()}, {"backend", backend->errorOutput()}}, secrets);
}

// A peer that claims the device and speaks the protocol badly.
TEST_F(SupportSessionE2E, AHostilePeerInjectsNothingAndTheNextSessionIsServed)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    ClaimingPeer hostile(*backend, *master, device);
    test::ProtocolTestViewer& peer = hostile.peer;
    ASSERT_TRUE(waitUntil([&] { return peer.controlOpen(); }, 60s)) << receiverLogs().toStdString();
    // Input is taken once the receiver has told its capabilities.
    ASSERT_TRUE(waitUntil([&] { return peer.last(QStringLiteral("HostCapabilities")).has_value(); }, 20s));
    probe->next(100, {MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease}, 300);

    const std::shared_ptr<RtcDataChannel> control = peer.channel(QString::fromLatin1(kControlChannel));
    ASSERT_TRUE(control);
    const QString huge(200 * 1024, QLatin1Char('x'));
    // Names no other test run uses, so that a search above this run's own folders finds only its files.
    const QString marker = QFileInfo(receiverHome.path()).fileName();
    const QString escapeName = QStringLiteral("escape-%1.txt").arg(marker);
    const QString bigName = QStringLiteral("big-%1.bin").arg(marker);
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
        QStringLiteral("{\"type\": \"FileTransferOffer\", \"id\": \"../../escape\", \"name\": \"../../%1\", \"sizeBytes\": 10}")
            .arg(escapeName),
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
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t1", "name": "../../../%1", "sizeBytes": 10})").arg(escapeName),
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t2", "name": "/etc/passwd", "sizeBytes": -1})"),
        QStringLiteral(R"({"type": "FileTransferOffer", "id": "t3", "name": "%1", "sizeBytes": 1e400})").arg(bigName),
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

    // No file anywhere but where the person chooses: nothing named by the peer exists, and no
    // transfer was started in this receiver's folders.
    QDirIterator files(QDir(receiverHome.path()).absolutePath() + QStringLiteral("/.."), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(path.endsWith(escapeName) || path.endsWith(bigName)) << path.toStdString();
        EXPECT_FALSE(QDir::cleanPath(path).startsWith(QDir::cleanPath(receiverHome.path())) && path.contains(QStringLiteral(".zembra-part"))) << path.toStdString();
    }

    // The hostile session ends; the receiver is online again and serves the technician's console.
    hostile.release();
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

// The receiver's network fails for 10 s mid-session, its connections to the backend too.
TEST_F(ReceiverOnItsOwnNetworkE2E, AShortNetworkCutIsRecoveredWithPictureAndInput)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();

    ASSERT_NO_FATAL_FAILURE(cutReceiverOffFor(10s));

    ASSERT_TRUE(consoleShows(QStringLiteral("reconnecting"), false, 60s)) << console->output().toStdString();
    EXPECT_TRUE(repaintShowsInConsole(receiverDisplay, consoleDisplay.name(), QColor(30, 200, 60))) << "no picture after the cut";
    EXPECT_TRUE(pointerReachesReceiver(hand, *view)) << "no input after the cut\n"
                                                   << receiverLogs().toStdString() << console->output().toStdString();
    EXPECT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 5s)) << "the session ended instead of recovering";
}

// A cut longer than the 120 s recovery window ends the session on both sides.
TEST_F(ReceiverOnItsOwnNetworkE2E, ACutLongerThanTheRecoveryWindowEndsTheSessionOnBothSides)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    // The backend stays reachable: the receiver's return to the queue is what shows that it gave up.
    cutReceiverOff(true);
    ASSERT_FALSE(HasFatalFailure());
    // The receiver gives the session up when its window has passed and waits in the queue again.
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 170s)) << receiverLogs().toStdString();
    EXPECT_TRUE(consoleShows(QStringLiteral("remoteView"), false, 30s)) << "the console still shows the session";
    EXPECT_TRUE(receiver.running());
}

}  // namespace
}  // namespace zembra
