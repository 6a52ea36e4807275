// The receiver's page as the person in front of it sees it (read as a screen reader reads it):
// waiting online, and riding out a backend that fails or stalls.
#include "tests/e2e/support_session_fixture.h"
#include "tests/support/accessibility_tree.h"

#include <QDateTime>

namespace zembra {
namespace {

const QString waitingChip = QStringLiteral("Online / in attesa");
const QString waitingCard = QStringLiteral("Sei online. In attesa di un operatore…");

// The chip's labels of the states the receiver must not fall into while it only waits.
const QRegularExpression otherChips(QStringLiteral("^(Offline|Errore|Connesso|Riconnessione…|Sessione chiusa)$"));
// What the error line of a failed backend call starts with.
const QRegularExpression anyError(QStringLiteral("^(Bad state: |HTTP \\d|TimeoutException|ClientException)"));

class ReceiverPageE2E : public SupportSessionE2E {
protected:
    // The receiver online in the queue, its window up and read.
    void startReader()
    {
        startReceiver();
        ASSERT_FALSE(HasFatalFailure());
        screen = std::make_unique<test::AccessibilityTree>(receiverBus->address());
        // Titled after the tenant once the first heartbeat has named it.
        ASSERT_TRUE(screen->waitForWindow(QStringLiteral("Zembra - ") + tenant().name, 60s))
            << screen->failure().toStdString() << "\n" << receiverLogs().toStdString();
    }

    // The page waiting in the queue: the chip and, below it, the tenant's files when the tenant
    // allows them, else the waiting card with this device's id.
    void expectWaitingPage(std::chrono::milliseconds limit)
    {
        EXPECT_TRUE(screen->waitForText(waitingChip, limit)) << screen->failure().toStdString();
        if (tenant().cloudAccess) {
            EXPECT_TRUE(screen->waitForText(QStringLiteral("Files di ") + tenant().name, 10s)) << screen->failure().toStdString();
            EXPECT_TRUE(screen->waitForNoText(waitingCard, 10s)) << "the files replace the waiting card\n"
                                                                 << screen->failure().toStdString();
        } else {
            EXPECT_TRUE(screen->waitForText(waitingCard, 10s)) << screen->failure().toStdString();
            EXPECT_TRUE(screen->waitForText(QStringLiteral("ID dispositivo: ") + device.deviceId, 10s))
                << screen->failure().toStdString();
            EXPECT_TRUE(screen->waitForText(
                QRegularExpression(QStringLiteral(R"(^Online da: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?$)")), 10s))
                << screen->failure().toStdString();
        }
        EXPECT_TRUE(screen->waitForNoText(otherChips, 10s)) << screen->failure().toStdString();
        EXPECT_TRUE(screen->waitForNoText(QStringLiteral("Vai online"), 10s)) << "the idle card\n" << screen->failure().toStdString();
    }

    const test::BackendTenant& tenant() const { return config.tenants.front(); }

    std::unique_ptr<test::AccessibilityTree> screen;
};

// With a tenant that allows its cloud files and with one that does not.
class ReceiverWaitingPageE2E : public ReceiverPageE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverWaitingPageE2E, TheReceiverWaitingOnlineShowsOnlineInAttesa)
{
    if (tenant().cloudAccess != GetParam()) {
        backend->stop();
        config.tenants.front().cloudAccess = GetParam();
        backend = test::startBuildBackend(config);
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    }
    startReader();
    ASSERT_FALSE(HasFatalFailure());
    expectWaitingPage(60s);
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Ricevi assistenza"), 10s)) << "the app bar's title\n"
                                                                                << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Chat con il tecnico"), 10s)) << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForNoText(anyError, 10s)) << "an error line\n" << screen->failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tenants, ReceiverWaitingPageE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithCloudFiles" : "WithoutCloudFiles"; });

// In the backend's place one that answers 500, then one that never answers: the page stays
// waiting and shows each failure on its error line, it keeps answering the whole time, and it
// waits online again once the backend is back.
TEST_F(ReceiverPageE2E, ThePageShowsABackendThatFailsOrStallsAndWaitsOnlineAgainWhenItIsBack)
{
    startReader();
    ASSERT_FALSE(HasFatalFailure());
    expectWaitingPage(60s);
    ASSERT_FALSE(HasFailure());

    const quint16 port = backend->port();
    backend->stop();
    struct Trouble {
        bool stall;
        QRegularExpression error;
        std::chrono::milliseconds limit;
    };
    // A stalled heartbeat shows only once its 30 s limit has passed, after the 15 s pause before it.
    for (const Trouble& trouble : {Trouble{false, QRegularExpression(QStringLiteral("^HTTP 500: internal$")), 90s},
                                   Trouble{true, QRegularExpression(QStringLiteral("^TimeoutException after ")), 150s}}) {
        SCOPED_TRACE(trouble.stall ? "stalled" : "500");
        test::ScriptedHttpServer broken(
            [stall = trouble.stall](const test::ScriptedHttpServer::Request&) {
                return test::ScriptedHttpServer::Response{.status = 500, .body = R"({"error":"internal"})", .stall = stall};
            },
            port);
        ASSERT_EQ(broken.port(), port);
        // Each wait reads the page over and over: a page that hung would not answer.
        const std::optional<QString> shown = screen->waitForText(trouble.error, trouble.limit);
        EXPECT_TRUE(shown) << screen->failure().toStdString() << "\n" << receiverLogs().toStdString();
        // A failed heartbeat changes no state.
        expectWaitingPage(10s);
        ASSERT_TRUE(receiver.running()) << receiverLogs().toStdString();
    }

    const qint64 back = QDateTime::currentMSecsSinceEpoch();
    backend = test::startBuildBackend(config);
    runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    // A heartbeat of the same device has reached the backend that is back.
    ASSERT_TRUE(waitForDevice([back](const MasterDevice& d) { return d.online && !d.busy && d.lastSeenMs >= back; }, 120s))
        << receiverLogs().toStdString();
    expectWaitingPage(30s);
}

}  // namespace
}  // namespace zembra
