/*
 * Runs the logind session activity against a private D-Bus daemon on which the test plays logind.
 * The fixture starts the daemon, exports a fake manager and a fake session on one connection, and
 * gives the activity the other. Tests change the fake session or send signals, then spin the event
 * loop until the observers have been called. The last test uses a connection that could not be
 * made.
 */
#include "runner/desktop/x11/logind_session_activity.h"
#include "tests/runner/announced_process.h"
#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// The part of logind the activity reads: GetSession and a session with "Active".
class FakeLogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public Q_SLOTS:
    // The id is recorded so that a test can tell when the activity has made its first call. The
    // same path is returned for whatever id is asked.
    QDBusObjectPath GetSession(const QString& id)
    {
        asked = id;
        return QDBusObjectPath(sessionPath);
    }

public:
    QString asked;
};

// Exported with its properties, so Qt answers a remote read of Active by calling active().
class FakeLogindSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ active)

public:
    bool active() const { return activeNow; }
    bool activeNow = true;
};

class LogindSessionActivityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty announcement means the daemon did not come up, and there would be no address to
        // connect to.
        ASSERT_FALSE(daemon.announcement().isEmpty());
        QString address = QString::fromUtf8(daemon.announcement());
        // Both connections have names of their own, so Qt keeps them apart and calls between them
        // travel through the daemon. TearDown closes them by the same names.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("logind")));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("client")));
        ASSERT_TRUE(service->isConnected());
        ASSERT_TRUE(service->registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                            QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service->registerObject(sessionPath, &session, QDBusConnection::ExportAllProperties));
        // The name is claimed last, so whoever finds the service on the bus also finds both
        // objects.
        ASSERT_TRUE(service->registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    void emitActive(bool active)
    {
        // The property changes before the signal goes out, so a read prompted by the signal agrees
        // with it. Qt does not send PropertiesChanged for exported properties by itself, hence the
        // message built by hand: interface, changed values, and an empty list of invalidated
        // names.
        session.activeNow = active;
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("Active"), active}}
               << QStringList();
        service->send(signal);
    }
    void emitSleep(bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        service->send(signal);
    }

    // Declared first and so destroyed last, after the connections that use it.
    AnnouncedProcess daemon{{"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}};
    std::unique_ptr<QDBusConnection> service;
    std::unique_ptr<QDBusConnection> client;
    FakeLogindManager manager;
    FakeLogindSession session;
};

TEST_F(LogindSessionActivityTest, ReportsSessionChangesAndSleep)
{
    LogindSessionActivity activity(*client);
    std::vector<SessionNotification> seen;
    for (SessionNotification kind : {SessionNotification::sessionDidResignActive, SessionNotification::willSleep,
                                     SessionNotification::sessionDidBecomeActive}) {
        activity.addObserver(kind, [&seen, kind] { seen.push_back(kind); });
    }
    ASSERT_TRUE(waitUntil([&] { return manager.asked == QStringLiteral("auto"); }));
    // Let the activity subscribe and read the session's state before it changes.
    spin(std::chrono::milliseconds(200));
    emitActive(false);
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
    // This repeats the state already reported and must add nothing, and neither may the wake-up
    // signal below. Five signals in all therefore give three notifications.
    emitActive(false);
    emitActive(true);
    emitSleep(true);
    emitSleep(false);
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 3; }));
    // Leaves time for a surplus notification to arrive, which the exact comparison would then
    // catch.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, (std::vector<SessionNotification>{SessionNotification::sessionDidResignActive,
                                                      SessionNotification::sessionDidBecomeActive,
                                                      SessionNotification::willSleep}));
}

TEST_F(LogindSessionActivityTest, AnInactiveSessionAtStartIsReported)
{
    // Set before the activity exists and sent with no signal, so the single notification has to
    // come from its first read of the property.
    session.activeNow = false;
    LogindSessionActivity activity(*client);
    int resigned = 0;
    SessionActivity::Token token =
        activity.addObserver(SessionNotification::sessionDidResignActive, [&resigned] { ++resigned; });
    ASSERT_TRUE(waitUntil([&] { return resigned == 1; }));
    activity.removeObserver(token);
    // A full change to active and back would raise the count to 2 if the observer were still
    // registered.
    emitActive(true);
    emitActive(false);
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(resigned, 1);
}

// With no bus behind the connection, construction and observing must still work, and the observer
// stays uncalled.
TEST(LogindSessionActivityWithoutBus, NeverChanges)
{
    LogindSessionActivity activity(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                 QStringLiteral("nowhere")));
    int calls = 0;
    activity.addObserver(SessionNotification::sessionDidResignActive, [&calls] { ++calls; });
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

}  // namespace
}  // namespace zembra::test

#include "logind_session_activity_test.moc"
