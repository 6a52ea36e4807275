#include "tests/e2e/support_session_fixture.h"

#include "platform/preferences/preferences.h"
#include "tests/support/turn_server_process.h"

#include <QMessageAuthenticationCode>
#include <QUuid>

namespace zembra {
namespace {

// The namespace is the test's own, so coturn's usual port is free in it.
constexpr quint16 turnPort = 3478;

// A session whose every packet between the peers goes through a coturn of the test's own, with
// the time-limited credentials the backend derives from the secret it shares with that coturn.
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
        ASSERT_TRUE(turn.start({.port = turnPort, .secret = turnSecret})) << turn.error().toStdString();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "coturn: " << turn.log().right(6000).toStdString() << "\n";
        }
        SupportSessionE2E::TearDown();
    }

    // The console's answer to "text NAME", asked until it contains `wanted`; the last answer.
    QString consoleTextContaining(const QString& name, const QString& wanted, std::chrono::milliseconds limit)
    {
        const QString prefix = QStringLiteral("text %1").arg(name);
        QString last;
        waitUntil(
            [&] {
                const qsizetype seen = console->output().size();
                console->process().write((prefix + u'\n').toUtf8());
                waitUntil([&] { return console->output().indexOf(prefix, seen) >= 0 &&
                                       console->output().indexOf(u'\n', console->output().indexOf(prefix, seen)) >= 0; },
                          5s);
                const QString output = console->output();
                const qsizetype start = output.indexOf(prefix, seen);
                if (start >= 0) {
                    last = output.mid(start, output.indexOf(u'\n', start) - start).mid(prefix.size()).trimmed();
                }
                if (last.contains(wanted)) {
                    return true;
                }
                spin(300ms);
                return false;
            },
            limit);
        return last;
    }

    // The credentials coturn was asked to accept: the users its log names, each with the HMAC the
    // backend derives for it from the shared secret.
    std::vector<QString> relayCredentials()
    {
        std::vector<QString> credentials;
        static const QRegularExpression user(QStringLiteral(R"(user <([^>]+)>)"));
        QSet<QString> seen;
        for (auto match = user.globalMatch(turn.log()); match.hasNext();) {
            const QString name = match.next().captured(1);
            if (!seen.contains(name)) {
                seen.insert(name);
                credentials.push_back(QString::fromLatin1(
                    QMessageAuthenticationCode::hash(name.toUtf8(), turnSecret.toUtf8(), QCryptographicHash::Sha1).toBase64()));
            }
        }
        return credentials;
    }

    // The bytes coturn relayed to and from the peers, over the allocations that have ended.
    qint64 relayedPeerBytes()
    {
        static const QRegularExpression usage(QStringLiteral(R"(peer usage: realm=<[^>]*>, username=<[^>]*>, rp=\d+, rb=(\d+), sp=\d+, sb=(\d+))"));
        qint64 bytes = 0;
        for (auto match = usage.globalMatch(turn.log()); match.hasNext();) {
            const QRegularExpressionMatch line = match.next();
            bytes += line.captured(1).toLongLong() + line.captured(2).toLongLong();
        }
        return bytes;
    }

    QString turnSecret;
    test::TurnServerProcess turn;
};

TEST_F(RelaySessionE2E, ASessionOnTurnRunsThroughTheRelayWithPictureAndInput)
{
    // Relay-only as the technician set it: the console's default ICE mode "turn" (the setting it
    // reads at each connect). Its peer connection then gathers relay candidates only, so every
    // candidate pair has the relay on the console's side; the receiver keeps its automatic mode
    // until asked to change it.
    Preferences(consoleHome.filePath(QStringLiteral(".config/zembra/preferences.json")))
        .setString(QStringLiteral("zembra.settings.defaultIceTransportMode"), QStringLiteral("turn"));

    startSession();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NEAR(view->scaleX(), view->scaleY(), 0.05) << "the picture is distorted";

    // The route the console shows is the relay.
    const QString status = consoleTextContaining(QStringLiteral("remoteStatus"), QStringLiteral("TURN relay"), 30s);
    EXPECT_TRUE(status.contains(QStringLiteral("· TURN relay"))) << "the console shows \"" << status.toStdString() << "\"";

    // The picture is live through the relay: a colour painted now shows in the console.
    const QColor repainted(30, 200, 60);
    receiverDisplay.fill(paintedStrip, repainted);
    EXPECT_TRUE(waitUntil(
        [&] {
            spin(200ms);
            return !test::areaOfColor(test::grabScreen(consoleDisplay.name()), repainted, 400).isEmpty();
        },
        30s))
        << "the repainted strip never showed in the console";

    // The technician's pointer and click land on the receiver's display.
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(hand.ready());
    ASSERT_TRUE(pointerReachesReceiver(hand, *view)) << receiverLogs().toStdString();
    probe->next(100, {MotionNotify}, 500);
    hand.button(1);
    const std::vector<XEvent> clicked = probe->next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicked.size(), 2u);
    EXPECT_EQ(clicked[0].type, ButtonPress);

    // coturn allocated relays with the backend's credentials and the peers' packets went through
    // them (permissions for the peer, and data relayed).
    const QString relayLog = turn.log();
    EXPECT_TRUE(relayLog.contains(QStringLiteral("ALLOCATE processed, success"))) << "coturn allocated nothing";
    EXPECT_TRUE(relayLog.contains(QStringLiteral("CREATE_PERMISSION processed, success")) ||
                relayLog.contains(QStringLiteral("CHANNEL_BIND processed, success")))
        << "no peer was permitted on a relay";

    // The session ends with the console, whose peer connection gives its relay back: coturn then
    // tells what it relayed.
    console->process().closeWriteChannel();
    ASSERT_TRUE(console->waitForExit(20s)) << console->output().toStdString();
    EXPECT_EQ(console->process().exitCode(), 0);
    qint64 relayed = 0;
    waitUntil(
        [&] {
            relayed = relayedPeerBytes();
            if (relayed > 20'000) {
                return true;
            }
            spin(300ms);
            return false;
        },
        30s);
    EXPECT_GT(relayed, 20'000) << "coturn relayed less than one picture between the peers";

    // No log holds the TURN secret or a credential.
    std::vector<QString> secrets = relayCredentials();
    ASSERT_FALSE(secrets.empty()) << "coturn's log names no user";
    secrets.insert(secrets.end(), {turnSecret, backend->packageToken(), backend->operatorPassword()});
    for (const auto& [name, log] : {std::pair{"receiver", receiverLogs()}, std::pair{"console", console->output()},
                                    std::pair{"backend", backend->errorOutput()}}) {
        EXPECT_FALSE(log.isEmpty()) << name << " wrote nothing: nothing was checked";
        const std::vector<QString> leaks = leakedSecrets(log, secrets);
        EXPECT_TRUE(leaks.empty()) << name << " logged " << leaks.size() << " secret(s), first "
                                   << (leaks.empty() ? std::string() : leaks.front().toStdString());
    }
}

}  // namespace
}  // namespace zembra
