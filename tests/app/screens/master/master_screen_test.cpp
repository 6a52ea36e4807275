// The master console's fragment against the real local backend: its master client for the
// signed-in member and the workspace it opens for a queued device or a tapped chat.

#include "app/screens/master/master_screen.h"

#include "app/screens/operator/operator_screen.h"
#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/widgets/chat_dialog_frame.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "tests/support/backend_process.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;

class MasterScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        test::BackendConfig settings = test::BackendConfig::standard();
        // Every token the console uses has expired by its next request.
        settings.idTokenTtlSeconds = 1;
        backend = test::BackendProcess::start(settings).release();
    }
    static void TearDownTestSuite() { delete backend; }

    void SetUp() override
    {
        runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        master = std::make_unique<MasterScreen>(MasterScreen::Options{
            .auth = &auth,
            .apiBaseUrl = backend->baseUrl(),
            .session = {.apiBaseUrl = backend->baseUrl(), .preferences = &preferences},
        });
        master->resize(1100, 700);
        master->show();
    }

    void TearDown() override { master.reset(); }

    static QString deviceTap(const QString& deviceId)
    {
        return ZembraWindowsNotifications::chatNotificationPayload(deviceId, QStringLiteral("device"));
    }

    // An enrolled receiver that has said it is online.
    DeviceIdentity onlineReceiver(const QString& name)
    {
        const DeviceIdentity identity = runTask(devices.enroll(name));
        runTask(devices.heartbeat({.displayName = name, .identity = identity}));
        return identity;
    }

    static inline test::BackendProcess* backend = nullptr;
    QTemporaryDir preferencesDir;
    Preferences preferences{preferencesDir.filePath(QStringLiteral("preferences.json"))};
    FirebaseAuth auth{{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")}};
    std::unique_ptr<MasterScreen> master;
    ZembraDeviceApi devices{{
        .store = SecureDeviceCredentialStore(std::make_unique<MemoryKeychainStore>()),
        .packageId = backend->packageId(),
        .packageToken = backend->packageToken(),
        .baseUrl = backend->baseUrl(),
    }};
};

TEST_F(MasterScreenTest, WithoutControlNothingOpensAndATapWaitsForTheConsole)
{
    const QString tap = deviceTap(QStringLiteral("dev-1"));
    // Before the console knows the tenant, both requests wait.
    master->connectToQueuedDevice(QStringLiteral("dev-1"));
    master->openChatFromNotification(tap);
    EXPECT_EQ(master->pendingQueuedDeviceId(), QStringLiteral("dev-1"));
    EXPECT_EQ(master->pendingChatPayload(), tap);

    master->setMember({.tenantId = backend->tenantId(), .memberRole = QStringLiteral("owner"), .permissions = {QStringLiteral("view")}});
    master->connectToQueuedDevice(QStringLiteral("dev-2"));
    master->openChatFromNotification(tap);
    master->openViewer();
    EXPECT_EQ(master->workspaceCount(), 0);
    // Once the member is known, a queued device without the permission is dropped; the chat stays remembered.
    EXPECT_EQ(master->pendingQueuedDeviceId(), std::nullopt);
    EXPECT_EQ(master->pendingChatPayload(), tap);

    // With the permission the kept chat tap opens its workspace at once.
    master->setMember({.tenantId = backend->tenantId(), .permissions = {QStringLiteral("control")}});
    ASSERT_EQ(master->workspaceCount(), 1);
    EXPECT_EQ(master->pendingChatPayload(), std::nullopt);
    master->closeWorkspace();

    // What is no chat tap is ignored.
    for (const QString& ignored : {QStringLiteral("not json"), QStringLiteral(R"({"type":"chat","kind":"group","id":"x"})"),
                                   QStringLiteral(R"({"type":"call","kind":"device","id":"x"})")}) {
        master->openChatFromNotification(ignored);
    }
    EXPECT_EQ(master->workspaceCount(), 0);
}

// A session tap opens the workspace whether or not it names the device: with one, the first tab
// connects to it; without, the tab lists the devices and keeps the tap for its session.
TEST_F(MasterScreenTest, ASessionChatTapOpensAWorkspaceWithOrWithoutItsDevice)
{
    const DeviceIdentity receiver = onlineReceiver(QStringLiteral("Mac di Carla"));
    master->setMember({.tenantId = backend->tenantId(), .permissions = {QStringLiteral("control")}});

    const QString withoutDevice =
        ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("s-1"), QStringLiteral("session"));
    master->openChatFromNotification(withoutDevice);
    ASSERT_EQ(master->workspaceCount(), 1);
    EXPECT_FALSE(master->pendingChatPayload());
    auto* tab = qobject_cast<OperatorScreen*>(master->workspace()->tabScreen(0));
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitUntil([&] { return tab->hostsLoaded(); }, 20s));
    test::spin(300ms);
    EXPECT_FALSE(tab->sessionId());
    EXPECT_FALSE(tab->status());
    master->closeWorkspace();

    const QString withDevice = QStringLiteral(R"({"type":"chat","kind":"session","id":"s-2","deviceId":")") +
                               receiver.deviceId + QStringLiteral(R"("})");
    master->openChatFromNotification(withDevice);
    ASSERT_EQ(master->workspaceCount(), 1);
    tab = qobject_cast<OperatorScreen*>(master->workspace()->tabScreen(0));
    ASSERT_TRUE(waitUntil([&] { return tab->sessionId().has_value(); }, 20s));
    EXPECT_EQ(tab->sessionHostName(), QStringLiteral("Mac di Carla"));
    runTask(tab->endSessionWith(std::nullopt), 20s);
    master->closeWorkspace();
}

TEST_F(MasterScreenTest, ADeviceChatTapOpensAWorkspaceWhoseFirstTabOpensTheChat)
{
    const DeviceIdentity receiver = onlineReceiver(QStringLiteral("Mac di Bruno"));
    const Json started = runTask(devices.deviceChat({.action = QStringLiteral("start"), .identity = receiver}));
    runTask(devices.deviceChat({.action = QStringLiteral("send"), .generation = json::text(started, "generation"),
                                .identity = receiver, .text = QStringLiteral("aiuto")}));

    // A member who is neither owner nor admin.
    master->setMember({.tenantId = backend->tenantId(), .memberRole = QStringLiteral("operator"),
                       .permissions = {QStringLiteral("control")}});
    master->openChatFromNotification(deviceTap(receiver.deviceId));
    ASSERT_EQ(master->workspaceCount(), 1);
    auto* tab = qobject_cast<OperatorScreen*>(master->workspace()->tabScreen(0));
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<ChatDialogFrame*>(QApplication::activeModalWidget()) != nullptr; }, 20s));
    EXPECT_FALSE(tab->sessionId());
    qobject_cast<ChatDialogFrame*>(QApplication::activeModalWidget())->reject();
    ASSERT_TRUE(tab->hostsLoaded());
    for (QAbstractButton* button : tab->findChildren<QAbstractButton*>()) {
        EXPECT_NE(button->toolTip(), QStringLiteral("Gestisci utente"));
    }

    master->closeWorkspace();
    EXPECT_EQ(master->workspaceCount(), 0);
    // The master client outlives its workspaces and keeps working with a refreshed token: the
    // backend refuses an expired one.
    test::spin(1500ms);
    EXPECT_NO_THROW(runTask(master->api().listDevices(backend->tenantId())));
}

// The process-wide notifications over the session bus, with a notification server of our own on it.
TEST_F(MasterScreenTest, ClosingAWorkspaceGivesTheChatTapsBackToTheConsole)
{
    test::FakeNotificationDaemon daemon(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-server")),
                                        {});
    if (!daemon.isRegistered()) {
        GTEST_SKIP() << "another notification server holds the session bus's name";
    }
    ZembraWindowsNotifications& notifications = ZembraWindowsNotifications::instance();
    runTask(notifications.initialize());
    master->setMember({.tenantId = backend->tenantId(), .permissions = {QStringLiteral("control")}});
    master->openViewer();
    ASSERT_EQ(master->workspaceCount(), 1);
    master->closeWorkspace();
    test::spin(50ms);

    const QString tap = deviceTap(QStringLiteral("dev-tapped"));
    runTask(notifications.showChatMessage(QStringLiteral("Ciao"), QStringLiteral("tap-after-close"),
                                          QStringLiteral("Nuovo messaggio Zembra"), tap));
    ASSERT_FALSE(daemon.notifications().empty());
    daemon.invokeAction(daemon.notifications().back().serverId, QStringLiteral("default"));
    // The console's handler takes the tap and opens a workspace for it.
    ASSERT_TRUE(waitUntil([&] { return master->workspaceCount() == 1; }, 10s));
    master->closeWorkspace();
}

TEST_F(MasterScreenTest, RequestsFailWhileNobodyIsSignedIn)
{
    auth.signOut();
    try {
        runTask(master->api().listDevices(backend->tenantId()));
        ADD_FAILURE() << "listed devices without a signed-in user";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Accedi a Zembra Host per continuare."));
    }
}

}  // namespace
}  // namespace zembra
