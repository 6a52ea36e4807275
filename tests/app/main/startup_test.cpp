#include "app/main.h"

#include "app/screens/receiver/host_screen.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/zembra_app.h"
#include "engine/engine_binding.h"
#include "platform/notifications/desktop_notifications.h"
#include "platform/window/window_manager.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;

// The engine as the runner hosts it: a view inside the top-level window.
class FakeEngineHost : public EngineHost {
public:
    FakeEngineHost()
    {
        // The view is a child of the window member, which deletes it; the pointer kept here is not
        // an owner.
        _view = new QWidget(&window);
        auto* layout = new QVBoxLayout(_view);
        layout->setContentsMargins(0, 0, 0, 0);
        // A size unlike the one the test expects, so that 980 by 680 can only come from start-up.
        window.resize(400, 300);
        window.show();
    }

    BinaryMessenger& messenger() override { return _messenger; }
    void setRootWidget(QWidget* root) override
    {
        root->setParent(_view);
        _view->layout()->addWidget(root);
        // Kept so that a test can cast the root to the app shell; the widget itself belongs to the
        // view.
        _root = root;
    }
    QWidget* view() override { return _view; }

    QWidget window;
    QWidget* _root = nullptr;

private:
    QWidget* _view;
    BinaryMessenger _messenger;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No notification service for this process: its failure must not stop start-up.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zembra-test-bus");
        ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) { console << QString::fromUtf8(line).trimmed(); });
    }
    // The sink captures this fixture, so it has to be replaced before the fixture goes.
    void TearDown() override { ZembraDiagnostics::setSinkForTesting({}); }

    QStringList console;
};

TEST_F(StartupTest, RunsInOrderAndShowsTheWindowWithItsOptions)
{
    FakeEngineHost host;
    test::runTask(runApp(host));
    EXPECT_EQ(EngineBinding::host(), &host);

    auto* app = qobject_cast<ZembraApp*>(host._root);
    ASSERT_NE(app, nullptr) << "the app shell is the root";
    ASSERT_NE(app->home(), nullptr);
    EXPECT_FALSE(app->home()->options().logonMode);
    EXPECT_FALSE(app->home()->options().tenantCloudAccess);

    QWidget& window = host.window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Zembra - Ricevi assistenza"));
    EXPECT_EQ(window.size(), QSize(980, 680));
    EXPECT_EQ(window.minimumSize(), QSize(820, 560));

    // The ready callback runs on a later turn of the loop.
    ASSERT_TRUE(test::waitUntil([&] { return !WindowManager::instance().isMaximizable(); }, 5s));
    ASSERT_TRUE(test::waitUntil([&] { return window.isVisible(); }, 5s));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // Flushed first, so that the lines logged so far are in console before it is read.
    ZembraDiagnostics::flush();
    EXPECT_EQ(console.filter(QStringLiteral("Notification initialization failed: ")).size(), 1)
        << console.join(QLatin1Char('|')).toStdString();
    // Being the first line as well as the only one of its kind, the failure was logged before
    // anything else start-up had to say.
    EXPECT_TRUE(console.first().startsWith(QStringLiteral("Notification initialization failed: ")));
    EXPECT_TRUE(console.filter(QStringLiteral("while loading the saved accent color preference")).isEmpty());
}

TEST_F(StartupTest, TheMaximisedStateIsRefused)
{
    FakeEngineHost host;
    test::runTask(runApp(host));
    ASSERT_TRUE(test::waitUntil([&] { return !WindowManager::instance().isMaximizable(); }, 5s));
    // Set on the widget directly, so the refusal has to come as a reaction to the state change.
    // The last check makes sure the window was not hidden on the way.
    host.window.setWindowState(Qt::WindowMaximized);
    EXPECT_TRUE(test::waitUntil([&] { return !host.window.windowState().testFlag(Qt::WindowMaximized); }, 5s));
    EXPECT_TRUE(host.window.isVisible());
}

TEST_F(StartupTest, AHungNotificationServiceHoldsStartUpForTwoSecondsAndIsLoggedOnce)
{
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        GTEST_SKIP() << "no private bus: " << bus.failure().toStdString();
    }
    // The daemon is registered on the bus, so the call does reach it, as the count of 1 below
    // shows; what is missing is the answer.
    test::FakeNotificationDaemon daemon(bus.connect(QStringLiteral("server")), {.hung = true});
    ASSERT_TRUE(daemon.isRegistered());
    // Client and daemon use separate connections, so the request really crosses the bus.
    const QDBusConnection client = bus.connect(QStringLiteral("client"));
    ZembraWindowsNotifications notifications({
        .createPlugin = [client] { return std::make_unique<DesktopNotifications>(client); },
    });

    QElapsedTimer clock;
    clock.start();
    // The 10 s leave ample room above the two seconds being measured, so a limit that is too long
    // shows up in the checks below.
    test::runTask(initializeNotifications(notifications), 10s);
    // Qt's coarse timers may fire up to 5 % early, and the clock starts a little before the timer.
    EXPECT_GE(clock.elapsed(), 1800);
    EXPECT_LT(clock.elapsed(), 5000) << "the bus's own 25 s call limit must not hold start-up";
    EXPECT_EQ(daemon.capabilityCalls(), 1);
    EXPECT_FALSE(notifications.isInitialized());

    ZembraDiagnostics::flush();
    // Comparing the whole list also proves that no second line was logged.
    EXPECT_EQ(console, QStringList{QStringLiteral("Notification initialization failed: TimeoutException after "
                                                  "0:00:02.000000: desktop notifications")});
}

}  // namespace
}  // namespace zembra
