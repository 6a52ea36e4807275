// The technician's program as a whole against the real local backend: the sign-in page, the kept
// session, the console's page with the member the backend names, and the queue's "connect:" notices.

#include "app/screens/master/master_console.h"

#include "app/screens/master/master_console_page.h"
#include "app/screens/master/master_screen.h"
#include "app/screens/master/master_sign_in.h"
#include "app/screens/master/master_sign_in_page.h"
#include "app/screens/master/queued_device_notifier.h"
#include "app/screens/operator/operator_screen.h"
#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/http/tls_trust.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "tests/support/backend_process.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"
#include "tests/support/shared_keychain.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_proxy_process.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;

const QString viewerEmail = QStringLiteral("guarda@zembra.test");
const QString viewerPassword = QStringLiteral("pw-guarda");
const QString lockedEmail = QStringLiteral("bloccato@zembra.test");

class MasterConsoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // The process's notifications go to a server of the test's own, on a bus of its own.
        bus = new test::PrivateSessionBus;
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
        test::BackendConfig settings = test::BackendConfig::standard();
        const QString tenant = settings.tenants.front().id;
        settings.operators.push_back({.email = viewerEmail, .password = viewerPassword, .tenantId = tenant,
                                      .role = QStringLiteral("operator"), .permissions = QStringList{QStringLiteral("view")}});
        settings.operators.push_back({.email = lockedEmail, .password = QStringLiteral("pw-b"), .tenantId = tenant});
        backend = test::BackendProcess::start(settings).release();
    }
    static void TearDownTestSuite()
    {
        delete backend;
        delete bus;
    }

    std::unique_ptr<MasterConsole> makeConsole(QString authBaseUrl = {})
    {
        auto console = std::make_unique<MasterConsole>(MasterConsole::Options{
            .keychain = std::make_unique<test::SharedKeychain>(keychain),
            .authBaseUrl = authBaseUrl.isEmpty() ? backend->baseUrl() : authBaseUrl,
            .apiKey = QStringLiteral("k"),
            .apiBaseUrl = backend->baseUrl(),
            .session = {.apiBaseUrl = backend->baseUrl(), .preferences = &preferences},
        });
        console->resize(1100, 700);
        console->show();
        return console;
    }

    static QLineEdit* field(MasterConsole& console, const char* name)
    {
        return console.signInPage()->findChild<QLineEdit*>(QString::fromLatin1(name));
    }

    // Types the address and password as a person does and presses Enter in the password field.
    static void typeAndSubmit(MasterConsole& console, const QString& email, const QString& password)
    {
        QLineEdit* address = field(console, "email");
        QLineEdit* secret = field(console, "password");
        address->clear();
        secret->clear();
        QTest::keyClicks(address, email);
        QTest::keyClicks(secret, password);
        QTest::keyClick(secret, Qt::Key_Return);
    }

    static QString pageText(QWidget* page, const char* name)
    {
        const auto* label = page->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }

    static bool consoleReady(MasterConsole& console)
    {
        return console.masterScreen() && !pageText(console.masterScreen(), "memberLine").isEmpty();
    }

    // A console signed in through its page, its member loaded (and with "control", its queue listed once).
    std::unique_ptr<MasterConsole> signedInConsole(const QString& email, const QString& password)
    {
        auto console = makeConsole();
        runTask(console->start());
        typeAndSubmit(*console, email, password);
        EXPECT_TRUE(waitUntil(
            [&] {
                return consoleReady(*console)
                       && (!console->masterScreen()->queueNotifier() || console->masterScreen()->queueNotifier()->listed());
            },
            20s))
            << console->signInPage()->error().toStdString();
        return console;
    }

    std::optional<QString> storedToken() const
    {
        return keychain->items().contains(MasterSignIn::refreshTokenKey)
                   ? std::optional<QString>(keychain->items().value(MasterSignIn::refreshTokenKey))
                   : std::nullopt;
    }

    static inline test::BackendProcess* backend = nullptr;
    static inline test::PrivateSessionBus* bus = nullptr;
    std::shared_ptr<MemoryKeychainStore> keychain = std::make_shared<MemoryKeychainStore>();
    QTemporaryDir preferencesDir;
    Preferences preferences{preferencesDir.filePath(QStringLiteral("preferences.json"))};
};

TEST_F(MasterConsoleTest, SignsInKeepsTheSessionAcrossARestartAndSignsOut)
{
    auto console = makeConsole();
    runTask(console->start());
    ASSERT_EQ(console->masterScreen(), nullptr) << "nothing kept yet";
    EXPECT_TRUE(console->signInPage()->isVisible());

    typeAndSubmit(*console, backend->operatorEmail(), backend->operatorPassword());
    // Busy until the service answers: nothing can be typed or sent twice.
    EXPECT_TRUE(console->signInPage()->isBusy());
    EXPECT_FALSE(field(*console, "password")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return consoleReady(*console); }, 20s)) << console->signInPage()->error().toStdString();
    MasterScreen* master = console->masterScreen();
    EXPECT_EQ(pageText(master, "memberLine"), QStringLiteral("Accesso come ") + backend->operatorEmail());
    EXPECT_EQ(pageText(master, "tenantLine"), QStringLiteral("Tenant: %1 · ruolo: proprietario").arg(backend->tenantName()));
    EXPECT_TRUE(pageText(master, "controlMissing").isEmpty());
    ASSERT_TRUE(storedToken());
    EXPECT_FALSE(storedToken()->isEmpty());

    // A restart: the next program signs in from the keychain, without a password.
    console.reset();
    console = makeConsole();
    runTask(console->start());
    ASSERT_TRUE(waitUntil([&] { return consoleReady(*console); }, 20s)) << console->signInPage()->error().toStdString();
    // The workspace opens with no device: its host list shows the queue.
    console->masterScreen()->findChild<QPushButton*>(QStringLiteral("openWorkspace"))->click();
    ASSERT_EQ(console->masterScreen()->workspaceCount(), 1);
    auto* tab = qobject_cast<OperatorScreen*>(console->masterScreen()->workspace()->tabScreen(0));
    ASSERT_TRUE(tab);
    EXPECT_TRUE(waitUntil([&] { return tab->hostsLoaded(); }, 20s));
    // Back to the console's page, where "Esci" is.
    console->masterScreen()->findChild<QAbstractButton*>(QStringLiteral("backToConsole"))->click();
    ASSERT_TRUE(waitUntil([&] { return console->masterScreen()->workspaceCount() == 0; }, 5s));

    // "Esci": back on the page with the address kept, and the session forgotten.
    console->masterScreen()->findChild<QPushButton*>(QStringLiteral("signOut"))->click();
    ASSERT_TRUE(waitUntil([&] { return !console->masterScreen() && !storedToken(); }, 10s));
    EXPECT_TRUE(console->signInPage()->isVisible());
    EXPECT_EQ(field(*console, "email")->text(), backend->operatorEmail());
    EXPECT_TRUE(field(*console, "password")->text().isEmpty());
    console.reset();
    console = makeConsole();
    runTask(console->start());
    EXPECT_EQ(console->masterScreen(), nullptr);
    EXPECT_TRUE(console->signInPage()->error().isEmpty());
}

TEST_F(MasterConsoleTest, ASignInTheServiceRefusesSaysWhy)
{
    // Nothing listens on this port.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();

    struct Case {
        const char* what;
        QString authBaseUrl;
        QString email;
        QString password;
        QString shown;
    };
    const Case cases[] = {
        {"empty password", {}, backend->operatorEmail(), {}, QStringLiteral("Inserisci e-mail e password.")},
        {"wrong password", {}, backend->operatorEmail(), QStringLiteral("sbagliata"), QStringLiteral("E-mail o password non corretti.")},
        {"unknown address", {}, QStringLiteral("nessuno@zembra.test"), QStringLiteral("x"), QStringLiteral("E-mail o password non corretti.")},
        {"no service", unreachable, backend->operatorEmail(), backend->operatorPassword(), QStringLiteral("Servizio di accesso non raggiungibile: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto console = makeConsole(c.authBaseUrl);
        runTask(console->start());
        typeAndSubmit(*console, c.email, c.password);
        ASSERT_TRUE(waitUntil([&] { return !console->signInPage()->isBusy() && !console->signInPage()->error().isEmpty(); }, 20s));
        EXPECT_TRUE(console->signInPage()->error().startsWith(c.shown)) << console->signInPage()->error().toStdString();
        EXPECT_EQ(console->masterScreen(), nullptr);
        EXPECT_FALSE(storedToken());
        EXPECT_FALSE(console->signInPage()->error().contains(backend->operatorPassword()));
    }

    // Guessing at one account: after a few failures the service makes it wait.
    auto console = makeConsole();
    runTask(console->start());
    QString shown;
    for (int attempt = 0; attempt < 8 && !shown.startsWith(QStringLiteral("Troppi")); ++attempt) {
        typeAndSubmit(*console, lockedEmail, QStringLiteral("sbagliata"));
        ASSERT_TRUE(waitUntil([&] { return !console->signInPage()->isBusy(); }, 20s));
        shown = console->signInPage()->error();
    }
    EXPECT_EQ(shown, QStringLiteral("Troppi tentativi di accesso non riusciti. Riprova più tardi."));
}

TEST_F(MasterConsoleTest, ASignInToAServerWithARefusedCertificateSaysWhy)
{
    QTemporaryDir folder;
    test::TestCertificates certificates(folder.path());
    const test::CertificateFiles authority = certificates.authority(QStringLiteral("Zembra Test CA"));
    TlsTrust::configure(authority.certificate);
    struct Case {
        const char* what;
        test::CertificateFiles certificate;
        QString reason;
    };
    const Case cases[] = {
        {"expired", certificates.server(authority, "expired", {"127.0.0.1"}, -48h, -24h),
         QStringLiteral("Connessione rifiutata: il certificato di 127.0.0.1 è scaduto.")},
        {"another authority",
         certificates.server(certificates.authority(QStringLiteral("Other CA")), "stranger", {"127.0.0.1"}),
         QStringLiteral("Connessione rifiutata: il certificato di 127.0.0.1 non è rilasciato da un'autorità attendibile.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TlsProxyProcess proxy;
        ASSERT_TRUE(proxy.start({.backendPort = backend->port(), .certificate = c.certificate})) << proxy.error().toStdString();
        auto console = makeConsole(proxy.baseUrl());
        runTask(console->start());
        typeAndSubmit(*console, backend->operatorEmail(), backend->operatorPassword());
        ASSERT_TRUE(waitUntil([&] { return !console->signInPage()->isBusy() && !console->signInPage()->error().isEmpty(); }, 20s));
        const QString shown = console->signInPage()->error();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Servizio di accesso non raggiungibile: "))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(c.reason)) << shown.toStdString();
        EXPECT_EQ(console->masterScreen(), nullptr);
        EXPECT_FALSE(storedToken());
    }
    TlsTrust::configure({});
}

TEST_F(MasterConsoleTest, AKeptSessionTheServiceRefusesIsForgottenAndTheMemberSignsInAgain)
{
    runTask(keychain->write(MasterSignIn::refreshTokenKey, QStringLiteral("revocato")));
    auto console = makeConsole();
    runTask(console->start());
    EXPECT_EQ(console->masterScreen(), nullptr);
    EXPECT_EQ(console->signInPage()->error(), QStringLiteral("La sessione salvata non è più valida. Accedi di nuovo."));
    EXPECT_FALSE(storedToken());

    // A kept session the service could not be asked about stays for the next start.
    runTask(keychain->write(MasterSignIn::refreshTokenKey, QStringLiteral("da-provare")));
    auto offline = std::make_unique<MasterConsole>(MasterConsole::Options{
        .keychain = std::make_unique<test::SharedKeychain>(keychain),
        .authBaseUrl = QStringLiteral("http://127.0.0.1:1"),
        .apiKey = QStringLiteral("k"),
        .apiBaseUrl = backend->baseUrl(),
    });
    runTask(offline->start());
    EXPECT_TRUE(offline->signInPage()->error().startsWith(QStringLiteral("Servizio di accesso non raggiungibile: ")));
    EXPECT_EQ(storedToken(), QStringLiteral("da-provare"));

    // A keychain that fails: the page says so and a sign-in still works for this run.
    auto locked = std::make_unique<MasterConsole>(MasterConsole::Options{
        .keychain = std::make_unique<FailingKeychainStore>(),
        .authBaseUrl = backend->baseUrl(),
        .apiKey = QStringLiteral("k"),
        .apiBaseUrl = backend->baseUrl(),
        .session = {.apiBaseUrl = backend->baseUrl(), .preferences = &preferences},
    });
    locked->show();
    runTask(locked->start());
    EXPECT_TRUE(locked->signInPage()->error().startsWith(QStringLiteral("Portachiavi non disponibile: ")));
    typeAndSubmit(*locked, backend->operatorEmail(), backend->operatorPassword());
    ASSERT_TRUE(waitUntil([&] { return consoleReady(*locked); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return pageText(locked->masterScreen(), "consoleNotice").startsWith(
                                    QStringLiteral("Sessione non salvata nel portachiavi: ")); }, 10s));
}

// The backend ends the session while the console runs (here: its refresh token's life is over):
// the console goes back to the sign-in page, says why and forgets the session.
TEST_F(MasterConsoleTest, ASessionTheBackendEndsWhileInUseLeadsBackToTheSignIn)
{
    test::BackendConfig settings = test::BackendConfig::standard();
    // Every request refreshes the ID token; the refresh token ends after two seconds.
    settings.idTokenTtlSeconds = 1;
    settings.refreshTokenTtlSeconds = 2;
    const std::unique_ptr<test::BackendProcess> shortLived = test::BackendProcess::start(settings);
    auto console = std::make_unique<MasterConsole>(MasterConsole::Options{
        .keychain = std::make_unique<test::SharedKeychain>(keychain),
        .authBaseUrl = shortLived->baseUrl(),
        .apiKey = QStringLiteral("k"),
        .apiBaseUrl = shortLived->baseUrl(),
        .session = {.apiBaseUrl = shortLived->baseUrl(), .preferences = &preferences},
    });
    console->show();
    runTask(console->start());
    typeAndSubmit(*console, shortLived->operatorEmail(), shortLived->operatorPassword());
    ASSERT_TRUE(waitUntil([&] { return consoleReady(*console); }, 20s)) << console->signInPage()->error().toStdString();
    ASSERT_TRUE(storedToken());

    // The queue's next listing needs a new ID token, which the backend no longer grants.
    ASSERT_TRUE(waitUntil([&] { return !console->masterScreen(); }, 20s));
    EXPECT_EQ(console->signInPage()->error(), QStringLiteral("La sessione è scaduta o è stata revocata. Accedi di nuovo."));
    EXPECT_EQ(field(*console, "email")->text(), shortLived->operatorEmail());
    EXPECT_TRUE(waitUntil([&] { return !storedToken(); }, 5s));
}

TEST_F(MasterConsoleTest, AMemberWithoutControlSeesWhyTheWorkspaceStaysClosed)
{
    auto console = signedInConsole(viewerEmail, viewerPassword);
    ASSERT_TRUE(consoleReady(*console));
    MasterScreen* master = console->masterScreen();
    EXPECT_EQ(pageText(master, "tenantLine"), QStringLiteral("Tenant: %1 · ruolo: operator").arg(backend->tenantName()));
    EXPECT_TRUE(pageText(master, "controlMissing").startsWith(QStringLiteral("Il tuo account non ha il permesso \"control\"")));
    auto* open = master->findChild<QPushButton*>(QStringLiteral("openWorkspace"));
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->isEnabled());
    master->openViewer();
    master->connectToQueuedDevice(QStringLiteral("dev-1"));
    EXPECT_EQ(master->workspaceCount(), 0);
    EXPECT_EQ(master->queueNotifier(), nullptr) << "no queue notices for who cannot connect";
}

// A receiver of the tenant, enrolled and sending heartbeats on request.
struct Receiver {
    ZembraDeviceApi api;
    DeviceIdentity identity;

    explicit Receiver(const test::BackendProcess& backend, const QString& name)
        : api({.store = SecureDeviceCredentialStore(std::make_unique<MemoryKeychainStore>()),
               .packageId = backend.packageId(),
               .packageToken = backend.packageToken(),
               .baseUrl = backend.baseUrl()}),
          identity(runTask(api.enroll(name)))
    {
    }

    void online(const QString& name) { runTask(api.heartbeat({.displayName = name, .identity = identity})); }
};

class MasterConsoleQueueTest : public MasterConsoleTest {
protected:
    void SetUp() override
    {
        daemon = std::make_unique<test::FakeNotificationDaemon>(bus->connect(QStringLiteral("server")),
                                                                test::FakeNotificationDaemon::Options{});
        ASSERT_TRUE(daemon->isRegistered());
        runTask(ZembraWindowsNotifications::instance().initialize());
    }

    std::vector<test::FakeNotificationDaemon::Notification> noticesFor(const QString& deviceId) const
    {
        std::vector<test::FakeNotificationDaemon::Notification> found;
        for (const auto& notification : daemon->notifications()) {
            if (notification.actions.contains(QStringLiteral("connect:") + deviceId)) {
                found.push_back(notification);
            }
        }
        return found;
    }

    // Until the console's queue has been listed twice more (each listing is 5 s apart).
    void waitForListings(MasterScreen& master, int count)
    {
        int seen = 0;
        QMetaObject::Connection counted =
            QObject::connect(master.queueNotifier(), &QueuedDeviceNotifier::queueChanged, [&] { ++seen; });
        EXPECT_TRUE(waitUntil([&] { return seen >= count; }, 20s));
        QObject::disconnect(counted);
    }

    std::unique_ptr<test::FakeNotificationDaemon> daemon;
};

TEST_F(MasterConsoleQueueTest, AReceiverEnteringTheQueueIsAnnouncedOnceAndItsConnectActionOpensTheWorkspace)
{
    auto console = signedInConsole(backend->operatorEmail(), backend->operatorPassword());
    ASSERT_TRUE(consoleReady(*console));
    MasterScreen* master = console->masterScreen();

    Receiver receiver(*backend, QStringLiteral("Mac di Bruno"));
    receiver.online(QStringLiteral("Mac di Bruno"));
    ASSERT_TRUE(waitUntil([&] { return !noticesFor(receiver.identity.deviceId).empty(); }, 20s));
    const auto notice = noticesFor(receiver.identity.deviceId).front();
    EXPECT_EQ(notice.summary, QStringLiteral("Dispositivo in attesa"));
    EXPECT_EQ(notice.body, QStringLiteral("Mac di Bruno attende assistenza."));
    EXPECT_EQ(pageText(master, "queueLine"), QStringLiteral("1 dispositivo in attesa: Mac di Bruno"));
    // Still waiting at the next listings: no second notice.
    receiver.online(QStringLiteral("Mac di Bruno"));
    waitForListings(*master, 2);
    EXPECT_EQ(noticesFor(receiver.identity.deviceId).size(), 1u);

    // "Connetti" on the notice: the workspace opens for that device and claims it.
    daemon->invokeAction(notice.serverId, QStringLiteral("connect:") + receiver.identity.deviceId);
    ASSERT_TRUE(waitUntil([&] { return master->workspaceCount() == 1; }, 10s));
    auto* tab = qobject_cast<OperatorScreen*>(master->workspace()->tabScreen(0));
    ASSERT_TRUE(tab);
    EXPECT_TRUE(waitUntil([&] { return tab->sessionId().has_value(); }, 30s)) << tab->status().value_or(QString()).toStdString();
    master->closeWorkspace();
}

TEST_F(MasterConsoleQueueTest, NoNoticeWhileTheWorkspaceShowsTheQueue)
{
    auto console = signedInConsole(backend->operatorEmail(), backend->operatorPassword());
    ASSERT_TRUE(consoleReady(*console));
    MasterScreen* master = console->masterScreen();
    master->openViewer();
    ASSERT_EQ(master->workspaceCount(), 1);

    Receiver receiver(*backend, QStringLiteral("PC in vista"));
    receiver.online(QStringLiteral("PC in vista"));
    waitForListings(*master, 2);
    EXPECT_TRUE(noticesFor(receiver.identity.deviceId).empty());
    // Seen in this waiting period: closing the workspace announces nothing afterwards.
    master->closeWorkspace();
    receiver.online(QStringLiteral("PC in vista"));
    waitForListings(*master, 1);
    EXPECT_TRUE(noticesFor(receiver.identity.deviceId).empty());
}

// What arrived before the member was known is used once the backend has named the member.
TEST_F(MasterConsoleQueueTest, AQueuedDeviceAndAChatTapKeptBeforeTheMemberIsKnownAreUsedOnceItIs)
{
    Receiver receiver(*backend, QStringLiteral("PC in coda"));
    receiver.online(QStringLiteral("PC in coda"));
    FirebaseAuth auth({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    const auto openWith = [&](const std::function<void(MasterScreen&)>& before) {
        auto master = std::make_unique<MasterScreen>(MasterScreen::Options{
            .auth = &auth,
            .apiBaseUrl = backend->baseUrl(),
            .session = {.apiBaseUrl = backend->baseUrl(), .preferences = &preferences},
        });
        master->show();
        before(*master);
        EXPECT_EQ(master->workspaceCount(), 0);
        runTask(master->loadMember());
        return master;
    };

    auto master = openWith([&](MasterScreen& m) { m.connectToQueuedDevice(receiver.identity.deviceId); });
    ASSERT_EQ(master->workspaceCount(), 1);
    EXPECT_EQ(master->pendingQueuedDeviceId(), std::nullopt);
    auto* tab = qobject_cast<OperatorScreen*>(master->workspace()->tabScreen(0));
    ASSERT_TRUE(tab);
    EXPECT_TRUE(waitUntil([&] { return tab->sessionId().has_value(); }, 30s)) << tab->status().value_or(QString()).toStdString();
    master.reset();

    const QString tap = ZembraWindowsNotifications::chatNotificationPayload(receiver.identity.deviceId, QStringLiteral("device"));
    master = openWith([&](MasterScreen& m) { m.openChatFromNotification(tap); });
    ASSERT_EQ(master->workspaceCount(), 1);
    EXPECT_EQ(master->pendingChatPayload(), std::nullopt);
}

}  // namespace
}  // namespace zembra
