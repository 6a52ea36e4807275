#include "tests/e2e/support_session_fixture.h"

#include "platform/preferences/preferences.h"
#include "tests/support/turn_server_process.h"

#include <QMessageAuthenticationCode>
#include <QUuid>

namespace zembra {
namespace {

// The namespace is the test's own, so coturn's usual port is free in it.
constexpr quint16 turnPort = 3478;

// coturn's relays take ports above the kernel's ephemeral range (32768-60999), where the peers'
// own sockets are: a packet's ports tell a relay's traffic from the peers' direct traffic.
constexpr quint16 firstRelayPort = 61000;
constexpr quint16 lastRelayPort = 61999;

// Drops every packet between the peers that no relay carries, so host candidates are of no use:
// what passes is the backend's port, the peers' packets to and from coturn, and its relays'
// packets to and from a peer's address (`relayBothEnds` false) or only to and from another relay
// (true: both ends must be relayed). Empty on success.
QString onlyRelayedTraffic(quint16 backendPort, bool relayBothEnds)
{
    const QString relays = QStringLiteral("%1-%2").arg(firstRelayPort).arg(lastRelayPort);
    const QString relayRules = (relayBothEnds ? QStringLiteral("add rule inet zembra_relay output udp sport %1 udp dport %1 accept\n")
                                              : QStringLiteral("add rule inet zembra_relay output udp sport %1 accept\n"
                                                               "add rule inet zembra_relay output udp dport %1 accept\n"))
                                   .arg(relays);
    // Added first so that the delete always finds it: the rules replace any earlier ones.
    return test::runNft(QStringLiteral("add table inet zembra_relay\n"
                                       "delete table inet zembra_relay\n"
                                       "add table inet zembra_relay\n"
                                       "add chain inet zembra_relay output { type filter hook output priority 0; }\n"
                                       "add rule inet zembra_relay output tcp dport %1 accept\n"
                                       "add rule inet zembra_relay output tcp sport %1 accept\n"
                                       "add rule inet zembra_relay output udp dport %2 accept\n"
                                       "add rule inet zembra_relay output udp sport %2 accept\n")
                            .arg(backendPort)
                            .arg(turnPort) +
                        relayRules + QStringLiteral("add rule inet zembra_relay output meta l4proto { tcp, udp } drop\n"));
}

// The console's signalling lines for the ICE candidates it sends and receives.
const QRegularExpression sentCandidate(QStringLiteral(R"(send ICE role=operator type=(\w+))"));
const QRegularExpression receivedCandidate(QStringLiteral(R"(recv ICE role=operator seq=\d+ type=(\w+))"));

// A session whose packets between the peers go through a coturn of the test's own, with the
// time-limited credentials the backend derives from the secret it shares with that coturn.
class RelaySessionE2E : public SupportSessionE2E {
protected:
    void SetUp() override
    {
        turnSecret = QUuid::createUuid().toString(QUuid::WithoutBraces) + QUuid::createUuid().toString(QUuid::WithoutBraces);
        config.turn = test::BackendTurn{.urls = {QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(turnPort)},
                                        .secret = turnSecret};
        SupportSessionE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Started in the test's namespace, where the peers are.
        const test::TurnServerOptions options{
            .port = turnPort, .secret = turnSecret, .minRelayPort = firstRelayPort, .maxRelayPort = lastRelayPort};
        ASSERT_TRUE(turn.start(options)) << turn.error().toStdString();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "coturn: " << turn.log().right(6000).toStdString() << "\n";
            if (console) {
                std::cerr << "console: " << console->output().right(4000).toStdString() << "\n";
            }
        }
        SupportSessionE2E::TearDown();
    }

    // The route as the console's status line shows it, asked until it names `route`; the last answer.
    QString waitForRoute(const QString& route, std::chrono::milliseconds limit)
    {
        QString status;
        waitUntil(
            [&] {
                status = test::consoleAnswer(*console, QStringLiteral("text remoteStatus"));
                if (status.contains(QStringLiteral("· ") + route)) {
                    return true;
                }
                spin(300ms);
                return false;
            },
            limit);
        return status;
    }

    // The technician's pointer and a click land on the receiver's display.
    void expectPointerAndClick(ConsoleHand& hand)
    {
        ASSERT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();
        probe->next(100, {MotionNotify}, 500);
        hand.button(1);
        const std::vector<XEvent> clicked = probe->next(2, {ButtonPress, ButtonRelease});
        ASSERT_EQ(clicked.size(), 2u);
        EXPECT_EQ(clicked[0].type, ButtonPress);
    }

    // The technician closes the console; the peers give their relays back, and coturn then tells
    // what each allocation relayed to and from its peer. Whether one relayed more than a picture
    // of the receiver's screen (connectivity checks pass a few hundred bytes).
    bool closeConsoleAndSeeARelayCarryThePicture()
    {
        console->process().closeWriteChannel();
        EXPECT_TRUE(console->waitForExit(20s)) << console->output().toStdString();
        EXPECT_EQ(console->process().exitCode(), 0);
        static const QRegularExpression usage(
            QStringLiteral(R"(session (\d+): peer usage: realm=<[^>]*>, username=<[^>]*>, rp=\d+, rb=(\d+), sp=\d+, sb=(\d+))"));
        constexpr qint64 onePicture = 20'000;
        return waitUntil(
            [&] {
                QMap<QString, qint64> bySession;
                for (auto match = usage.globalMatch(turn.log()); match.hasNext();) {
                    const QRegularExpressionMatch line = match.next();
                    bySession[line.captured(1)] += line.captured(2).toLongLong() + line.captured(3).toLongLong();
                }
                if (std::any_of(bySession.begin(), bySession.end(), [](qint64 bytes) { return bytes > onePicture; })) {
                    return true;
                }
                spin(300ms);
                return false;
            },
            60s);
    }

    // No program's log holds the TURN secret or a credential coturn was asked to accept (the HMAC
    // the backend derives for each user coturn's log names), nor another secret.
    void expectNoTurnSecretInLogs()
    {
        std::vector<QString> secrets{turnSecret, backend->packageToken(), backend->operatorPassword(),
                                     runTask(auth->idToken()).value_or(QString())};
        static const QRegularExpression user(QStringLiteral(R"(user <([^>]+)>)"));
        QSet<QString> users;
        for (auto match = user.globalMatch(turn.log()); match.hasNext();) {
            users.insert(match.next().captured(1));
        }
        ASSERT_FALSE(users.isEmpty()) << "coturn's log names no user";
        for (const QString& name : users) {
            secrets.push_back(QString::fromLatin1(
                QMessageAuthenticationCode::hash(name.toUtf8(), turnSecret.toUtf8(), QCryptographicHash::Sha1).toBase64()));
        }
        expectNoSecretInLogs({{"receiver", receiverLogs()}, {"console", console->output()}, {"backend", backend->errorOutput()}},
                             secrets);
    }

    // The types of the ICE candidates a console's log shows matching `pattern` (its one group).
    static QSet<QString> candidateTypes(const QString& log, const QRegularExpression& pattern)
    {
        QSet<QString> types;
        for (auto match = pattern.globalMatch(log); match.hasNext();) {
            types.insert(match.next().captured(1));
        }
        return types;
    }

    QString turnSecret;
    test::TurnServerProcess turn;
};

TEST_F(RelaySessionE2E, ASessionStartedOnTurnRunsThroughTheRelayWithPictureAndInput)
{
    // Relay-only as the technician set it: the console's default ICE mode "turn", the setting it
    // reads at each connect. Its peer connection then gathers relay candidates only, so every
    // candidate pair has the relay on the console's side; the receiver keeps its automatic mode
    // (it changes only when the console asks it to).
    Preferences(consoleHome.filePath(QStringLiteral(".config/zembra/preferences.json")))
        .setString(QStringLiteral("zembra.settings.defaultIceTransportMode"), QStringLiteral("turn"));
    // And a network on which the peers cannot reach each other but through a relay.
    const QString relayOnly = onlyRelayedTraffic(backend->port(), false);
    ASSERT_TRUE(relayOnly.isEmpty()) << relayOnly.toStdString();

    startSession();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NEAR(view->scaleX(), view->scaleY(), 0.05) << "the picture is distorted";
    const QString status = waitForRoute(QStringLiteral("TURN relay"), 30s);
    EXPECT_TRUE(status.contains(QStringLiteral("· TURN relay"))) << "the console shows \"" << status.toStdString() << "\"";

    EXPECT_TRUE(repaintShowsInConsole(receiverDisplay, consoleDisplay.name(), QColor(30, 200, 60)))
        << "the repainted strip never showed in the console";
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(hand.ready());
    expectPointerAndClick(hand);
    ASSERT_FALSE(HasFatalFailure());

    // coturn allocated with the backend's credentials and let the other peer in.
    const QString relayLog = turn.log();
    EXPECT_TRUE(relayLog.contains(QStringLiteral("ALLOCATE processed, success"))) << "coturn allocated nothing";
    EXPECT_TRUE(relayLog.contains(QStringLiteral("CHANNEL_BIND processed, success"))) << "no peer was bound to a relay";

    EXPECT_EQ(candidateTypes(console->output(), sentCandidate), QSet<QString>{QStringLiteral("relay")})
        << "the console offered other candidates than its relay";
    EXPECT_TRUE(closeConsoleAndSeeARelayCarryThePicture()) << "coturn relayed less than one picture between the peers";
    expectNoTurnSecretInLogs();
}

TEST_F(RelaySessionE2E, TheTechnicianSwitchesALiveSessionToTurnAndBothPeersGoThroughTheRelay)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    const QString direct = waitForRoute(QStringLiteral("Diretto"), 30s);
    ASSERT_TRUE(direct.contains(QStringLiteral("· Diretto"))) << "the console shows \"" << direct.toStdString() << "\"";
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(hand.ready());

    // "TURN" in the toolbar's ICE selector: the console asks the receiver to switch, both peer
    // connections take the relay-only policy, and the console's ICE restart makes both ends
    // gather again, relay candidates only.
    const qsizetype consoleBefore = console->output().size();
    const qsizetype relayBefore = turn.log().size();
    ASSERT_TRUE(test::consoleToolbarClick(*console, hand, QStringLiteral("iceMode:turn"))) << "the console never showed its TURN control";
    ASSERT_FALSE(HasFatalFailure());
    const QString status = waitForRoute(QStringLiteral("TURN relay"), 60s);
    ASSERT_TRUE(status.contains(QStringLiteral("· TURN relay"))) << "the console shows \"" << status.toStdString() << "\"";
    EXPECT_FALSE(console->output().contains(QStringLiteral("Cambio ICE non riuscito")));
    // From now on only relay-to-relay packets pass between the peers, and the session goes on
    // through the two relays. (On loopback every address is 127.0.0.1, so a relay's permission for
    // the other peer's relay also lets that peer's own socket in: the pair the restart chose may
    // join a relay to it directly, and then breaks here and is recovered through both relays.)
    const QString relayOnly = onlyRelayedTraffic(backend->port(), true);
    ASSERT_TRUE(relayOnly.isEmpty()) << relayOnly.toStdString();
    const QString relayed = waitForRoute(QStringLiteral("TURN relay"), 90s);
    ASSERT_TRUE(relayed.contains(QStringLiteral("· TURN relay"))) << "the console shows \"" << relayed.toStdString() << "\"";

    EXPECT_TRUE(repaintShowsInConsole(receiverDisplay, consoleDisplay.name(), QColor(30, 200, 60)))
        << "the repainted strip never showed in the console";
    expectPointerAndClick(hand);
    ASSERT_FALSE(HasFatalFailure());

    // What each end offered after the restart: the console's candidates after its restart offer,
    // the receiver's after its answer (signals arrive in order, so none of the earlier ones).
    const QString switched = console->output().mid(consoleBefore);
    const qsizetype restartOffer = switched.indexOf(QStringLiteral("send SDP role=operator type=offer"));
    ASSERT_GE(restartOffer, 0) << "the console restarted no ICE";
    const qsizetype restartAnswer = switched.indexOf(QStringLiteral("type=answer"), restartOffer);
    ASSERT_GE(restartAnswer, 0) << "the receiver never answered the restart";
    EXPECT_EQ(candidateTypes(switched.mid(restartOffer), sentCandidate), QSet<QString>{QStringLiteral("relay")});
    EXPECT_EQ(candidateTypes(switched.mid(restartAnswer), receivedCandidate), QSet<QString>{QStringLiteral("relay")});
    // Each end allocated a relay of its own for the new policy.
    EXPECT_GE(turn.log().mid(relayBefore).count(QStringLiteral("ALLOCATE processed, success")), 2);

    EXPECT_TRUE(closeConsoleAndSeeARelayCarryThePicture()) << "coturn relayed less than one picture between the peers";
    expectNoTurnSecretInLogs();
}

}  // namespace
}  // namespace zembra
