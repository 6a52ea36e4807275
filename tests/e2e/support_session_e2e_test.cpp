#include "tests/e2e/receiver_network_fixture.h"

namespace zembra {
namespace {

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

// A file each way through both programs' own prompts: equal digests, no part file left.
TEST_F(SupportSessionE2E, AFileGoesEachWayThroughBothProgramsPrompts)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(transferFile(false, 3 * 1024 * 1024 + 17, QStringLiteral("Rapporto-A.bin")));
    ASSERT_NO_FATAL_FAILURE(transferFile(true, 2 * 1024 * 1024 + 5, QStringLiteral("Foto_B.bin")));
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

    // No file anywhere but where the person chooses: nothing named by the peer exists (part files
    // of other tests' transfers may be there, never one named by this peer's ids).
    static const QRegularExpression peerPart(QStringLiteral(R"(/\.(t\d|escape)\.zembra-part$)"));
    QDirIterator files(QDir(receiverHome.path()).absolutePath() + QStringLiteral("/.."), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(path.endsWith(QStringLiteral("escape.txt")) || path.endsWith(QStringLiteral("big.bin")) ||
                     peerPart.match(path).hasMatch())
            << path.toStdString();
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

    QElapsedTimer cut;
    cut.start();
    cutReceiverOff();
    ASSERT_FALSE(HasFatalFailure());
    spin(std::chrono::milliseconds(std::max<qint64>(0, 10000 - cut.elapsed())));
    const QString restored = network.cut(false);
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
