#include "platform/preferences/preferences.h"
#include "tests/e2e/support_session_fixture.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_proxy_process.h"
#include "tests/support/turn_server_process.h"

#include <QFile>
#include <QSet>
#include <QUrl>
#include <QUuid>

namespace zembra {
namespace {

// The addresses the clients of this case were built for (tls-clients/): nginx and coturn on the
// test's side of the receiver's veth, which the console's namespace reaches through its own.
const QUrl origin(QStringLiteral(ZEMBRA_TLS_CLIENTS_ORIGIN));
constexpr quint16 turnPort = 3478;
constexpr quint16 turnTlsPort = 5349;

// A team's deployment as the README builds it: the backend on the server's loopback, nginx with TLS
// in front of it, coturn with its TLS listener, the receiver and the console each on a network of
// its own that reaches nothing but nginx's and coturn's TLS ports, trusting the team's authority
// installed beside the programs.
class TlsDeploymentE2E : public SupportSessionE2E {
protected:
    void SetUp() override
    {
        // nginx is the only client the backend sees; it names the real one.
        config.arguments << QStringLiteral("--trusted-proxy") << QStringLiteral("127.0.0.1");
        config.turn = test::BackendTurn{
            .urls = {QStringLiteral("turns:%1:%2?transport=tcp").arg(origin.host()).arg(turnTlsPort)}, .secret = turnSecret};
        SupportSessionE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const QString made = receiverNetwork.create(0);
        if (receiverNetwork.namespacesUnavailable()) {
            GTEST_SKIP() << made.toStdString() << ": the programs need network namespaces of their own";
        }
        ASSERT_TRUE(made.isEmpty()) << made.toStdString();
        const QString consoleMade = consoleNetworkOfItsOwn.create(0);
        ASSERT_TRUE(consoleMade.isEmpty()) << consoleMade.toStdString();
        ASSERT_EQ(origin.host(), QString::fromLatin1(test::receiverLink.testSideAddress));

        test::TestCertificates certificates(state.filePath(QStringLiteral("pki")));
        ASSERT_TRUE(QDir().mkpath(state.filePath(QStringLiteral("pki"))));
        const test::CertificateFiles authority = certificates.authority(QStringLiteral("Zembra Team CA"));
        const test::CertificateFiles server = certificates.server(authority, QStringLiteral("server"), {origin.host()});
        // Where the programs look for the team's authority: share/zembra/ under their prefix.
        const QString share = QStringLiteral(ZEMBRA_TLS_CLIENTS_DIR "/../share/zembra");
        installedAuthority = share + QStringLiteral("/ca-certificates.pem");
        QFile::remove(installedAuthority);
        ASSERT_TRUE(QDir().mkpath(share) && QFile::copy(authority.certificate, installedAuthority));

        ASSERT_TRUE(proxy.start({.backendPort = backend->port(),
                                 .certificate = server,
                                 .serverName = origin.host(),
                                 .address = origin.host(),
                                 .port = quint16(origin.port())}))
            << proxy.error().toStdString();
        ASSERT_TRUE(turn.start({.address = origin.host(),
                                .port = turnPort,
                                .secret = turnSecret,
                                .tlsCertificate = server.certificate,
                                .tlsKey = server.key,
                                .tlsPort = turnTlsPort}))
            << turn.error().toStdString();

        // Their buses and displays on files, which other namespaces see.
        receiverBus = std::make_unique<test::PrivateSessionBus>(receiverHome.path());
        consoleBus = std::make_unique<test::PrivateSessionBus>(consoleHome.path());
        receiverDisplay.reachableFromOtherNetworkNamespaces();
        consoleDisplay.reachableFromOtherNetworkNamespaces();
        receiverNetwork.join(receiver);
        consoleNetwork = &consoleNetworkOfItsOwn;
        for (test::ReceiverNetwork* network : {&receiverNetwork, &consoleNetworkOfItsOwn}) {
            const QString only = network->onlyReach(origin.host(), {quint16(origin.port()), turnTlsPort});
            ASSERT_TRUE(only.isEmpty()) << only.toStdString();
        }
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "receiver: " << receiverLogs().right(8000).toStdString() << "\n";
            if (console) {
                std::cerr << "console: " << console->output().right(8000).toStdString() << "\n";
            }
            std::cerr << "nginx: " << proxy.log().right(4000).toStdString() << "\n";
            std::cerr << "coturn: " << turn.log().right(4000).toStdString() << "\n";
        }
        if (!installedAuthority.isEmpty()) {
            QFile::remove(installedAuthority);
        }
        SupportSessionE2E::TearDown();
    }

    const QString turnSecret = QUuid::createUuid().toString(QUuid::WithoutBraces);
    test::ReceiverNetwork receiverNetwork{test::receiverLink};
    test::ReceiverNetwork consoleNetworkOfItsOwn{test::consoleLink};
    test::TlsProxyProcess proxy;
    test::TurnServerProcess turn;
    QString installedAuthority;
};

TEST_F(TlsDeploymentE2E, AWholeSessionRunsThroughNginxAndCoturnOverTlsOnly)
{
    // Relay-only as the technician set it; neither network lets a direct path through anyway.
    Preferences(consoleHome.filePath(QStringLiteral(".config/zembra/preferences.json")))
        .setString(QStringLiteral("zembra.settings.defaultIceTransportMode"), QStringLiteral("turn"));
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(receiverNetwork.holds(receiver.process().processId()));
    test::AccessibilityTree screen(receiverBus->address());
    ASSERT_TRUE(screen.waitForWindow(QStringLiteral("Zembra - ") + config.tenants.front().name, 60s)) << screen.failure().toStdString();
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Online / in attesa"), 30s)) << screen.failure().toStdString();

    // The claim, and the receiver's screen in the console.
    startConsole({QStringLiteral("--own-network"), QStringLiteral("--backend"), origin.toString()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(consoleNetworkOfItsOwn.holds(console->process().processId()));
    view = waitForPicture();
    ASSERT_TRUE(view) << "the console never showed the receiver's screen";
    ASSERT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 30s));
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Connesso"), 30s)) << screen.failure().toStdString();
    EXPECT_TRUE(test::consoleToolbarWhere(*console, people().consoleHand, QStringLiteral("Connesso · TURN relay")))
        << "the console never showed the relayed route";
    EXPECT_TRUE(repaintShowsInConsole(receiverDisplay, consoleDisplay.name(), QColor(30, 200, 60))) << "no live picture";

    // The technician's pointer, a click and a key on the receiver's display.
    ConsoleHand hand(consoleDisplay.name());
    ASSERT_TRUE(hand.ready());
    ASSERT_TRUE(pointerReachesReceiver(hand, *view));
    probe->next(100, {MotionNotify}, 500);
    hand.button(1);
    const std::vector<XEvent> clicked = probe->next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicked.size(), 2u);
    EXPECT_EQ(clicked[0].type, ButtonPress);
    ASSERT_NO_FATAL_FAILURE(keyReachesReceiver(hand));

    ASSERT_NO_FATAL_FAILURE(chatBothWays(screen));
    ASSERT_NO_FATAL_FAILURE(transferFile(false, 2 * 1024 * 1024 + 3, QStringLiteral("Rapporto-rete.bin")));

    // The technician ends the session; coturn relayed it over its TLS listener.
    ASSERT_TRUE(test::consoleToolbarClick(*console, people().consoleHand, QStringLiteral("Termina")));
    EXPECT_TRUE(screen.waitForText(QStringLiteral("Online / in attesa"), 60s)) << screen.failure().toStdString();
    console->process().closeWriteChannel();
    EXPECT_TRUE(console->waitForExit(20s));
    // Both peers allocated their relays on sessions that came over TLS.
    const QString relayLog = turn.log();
    static const QRegularExpression overTls(QStringLiteral(R"(session (\d+): new, .*method=TLSv1\.[23])"));
    QSet<QString> allocatedOverTls;
    for (auto match = overTls.globalMatch(relayLog); match.hasNext();) {
        const QString session = match.next().captured(1);
        if (QRegularExpression(QStringLiteral("session %1: .*ALLOCATE processed, success").arg(session)).match(relayLog).hasMatch()) {
            allocatedOverTls.insert(session);
        }
    }
    EXPECT_GE(allocatedOverTls.size(), 2) << "fewer than two relays were allocated over TLS";
}

}  // namespace
}  // namespace zembra
