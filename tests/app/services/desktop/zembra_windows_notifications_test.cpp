#include "app/services/desktop/zembra_windows_notifications.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"
#include "platform/notifications/desktop_notifications.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;

// Lower-case hex of the SHA-256 digest, the form the identities are compared in. toHex() writes
// two digits per byte, so the 32 bytes give the 64 characters checked below.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The hashed JSON is written out by hand, so any change in spacing, element order or escaping
// changes the digest and fails here. A single string as second argument must hash like a list of
// one: "sess-1" goes in as ["sess-1"].
TEST(ChatNotificationIdentity, IsTheHashOfTheCompactJsonArray)
{
    EXPECT_EQ(chatNotificationId(QStringLiteral("session"), QStringLiteral("sess-1"), QStringLiteral("msg-9")),
              sha256(R"(["session",["sess-1"],"msg-9"])"));
    EXPECT_EQ(chatNotificationId(QStringLiteral("device"), QStringList{QStringLiteral("dev-1"), QStringLiteral("3")},
                                 QStringLiteral("42")),
              sha256(R"(["device",["dev-1","3"],"42"])"));
    // Characters outside ASCII go in as UTF-8, not as escapes; quotes are escaped as JSON does.
    EXPECT_EQ(chatNotificationId(QStringLiteral("session"), QStringLiteral("città \"x\""), QStringLiteral("1")),
              sha256(QStringLiteral(R"(["session",["città \"x\""],"1"])").toUtf8()));
    // An empty list and a null string keep their places in the array, as [] and "", so the result
    // is still a full hash and not an empty id.
    const QString id = chatNotificationId(QStringLiteral("session"), QStringList{}, QString());
    EXPECT_EQ(id, sha256(R"(["session",[],""])"));
    EXPECT_EQ(id.size(), 64);
    EXPECT_EQ(id, id.toLower());
}

TEST(ChatNotificationIdentity, TapPayloadKeysInOrder)
{
    // Compared as exact text, so the order of the keys counts as well as their values. The
    // generation is written as a JSON string, "3", not as a number.
    EXPECT_EQ(ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("dev-1"), QStringLiteral("device"),
                                                                 QStringLiteral("3")),
              QStringLiteral(R"({"type":"chat","kind":"device","id":"dev-1","generation":"3"})"));
    // Leaving out the generation drops its key altogether; it is not written as null or as an
    // empty string.
    EXPECT_EQ(ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("sess-1"), QStringLiteral("session")),
              QStringLiteral(R"({"type":"chat","kind":"session","id":"sess-1"})"));
}

// The service against a notification server of our own on a private bus.
class ZembraWindowsNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures the fixture, so it has to be replaced in TearDown before the fixture
        // is destroyed. Trimming removes the newline, which lets tests compare entries with plain
        // text.
        ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) { console << QString::fromUtf8(line).trimmed(); });
        bus = std::make_unique<test::PrivateSessionBus>();
        // A skip in SetUp prevents the test body from running, but TearDown still runs, with
        // service and daemon still null; resetting null pointers does nothing.
        if (bus->address().isEmpty()) {
            GTEST_SKIP() << "no session bus for the notification tests: " << bus->failure().toStdString();
        }
    }

    void TearDown() override
    {
        // The users of the bus go before the bus itself: first the client, then the server, then
        // the private bus that carried both. The sink is removed last, while the console list it
        // writes to still exists.
        service.reset();
        daemon.reset();
        bus.reset();
        ZembraDiagnostics::setSinkForTesting({});
    }

    // The options choose what the server advertises and where its ids start. Registration is
    // checked at once, because without the bus name every later failure would look like a fault of
    // the service. A failed ASSERT returns from this helper only, not from the calling test.
    void startDaemon(test::FakeNotificationDaemon::Options options = {})
    {
        daemon = std::make_unique<test::FakeNotificationDaemon>(bus->connect(QStringLiteral("server")), options);
        ASSERT_TRUE(daemon->isRegistered());
    }

    ZembraWindowsNotifications& makeService()
    {
        // The factory captures this connection by value, so it can run later, after this function
        // has returned, and still reach the same client connection. The service is only built
        // here; calling initialize() is left to the test.
        QDBusConnection client = bus->connect(QStringLiteral("client"));
        service = std::make_unique<ZembraWindowsNotifications>(ZembraWindowsNotifications::Options{
            .createPlugin = [client] { return std::make_unique<DesktopNotifications>(client); },
        });
        return *service;
    }

    // Runs the task to its end, so a caller can look at daemon->notifications() right after. By
    // default no payload is attached, which suits tests that look only at the text.
    void show(const QString& text, const QString& identity, const std::optional<QString>& payload = std::nullopt)
    {
        test::runTask(service->showChatMessage(text, identity, QStringLiteral("Nuovo messaggio Zembra"), payload));
    }

    // A started service showing one device-chat notice ("uno", for "dev-1"); its payload.
    QString showDeviceChatOnAStartedService()
    {
        // The server comes first: initialize() fails when nobody owns the notification name on the
        // bus.
        startDaemon();
        makeService();
        test::runTask(service->initialize());
        const QString payload = ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("dev-1"), QStringLiteral("device"));
        show(QStringLiteral("uno"), QStringLiteral("id-1"), payload);
        return payload;
    }

    // Lets the bus carry what was sent (signals travel through the daemon process).
    void settle() { test::spin(150ms); }

    // Returns once the bus has routed everything `sender` sent so far: it answers a sender's call
    // only after relaying that sender's earlier messages.
    static void routed(QDBusConnection& sender) { sender.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")); }

    // Waits until the service has handled every signal the server sent so far: the server's
    // signals arrive in order, so a tap on a fresh notification sent after them marks the point.
    // The marker's own delivery is taken out of `delivered` again.
    void awaitMarkerTap(QStringList& delivered)
    {
        // The counter gives each marker a new payload and a new identity. With a repeated identity
        // the show would be suppressed, and back() below would be some older notification.
        const QString marker = ZembraWindowsNotifications::chatNotificationPayload(
            QStringLiteral("marker-%1").arg(++_markers), QStringLiteral("session"));
        show(QStringLiteral("segnale"), QStringLiteral("marker-%1").arg(_markers), marker);
        // The marker was shown last, so back() is the marker. The caller must already have set a
        // chat handler that appends to `delivered`, or the wait below runs into its limit.
        daemon->invokeAction(daemon->notifications().back().serverId, QStringLiteral("default"));
        ASSERT_TRUE(test::waitUntil([&] { return delivered.contains(marker); }, 10s));
        delivered.removeAll(marker);
    }

    // Declared before the objects that use it, since members are destroyed in reverse order and
    // the bus has to outlive the server and the service.
    std::unique_ptr<test::PrivateSessionBus> bus;
    std::unique_ptr<test::FakeNotificationDaemon> daemon;
    std::unique_ptr<ZembraWindowsNotifications> service;
    // Diagnostics lines in order of arrival. They are queued when written, so a test that expects
    // one calls flush() before it compares.
    QStringList console;

private:
    int _markers = 0;
};

// With a server present but initialize() never called, a show must not throw to its caller. The
// failure turns into one printed line and nothing reaches the server.
TEST_F(ZembraWindowsNotificationsTest, ShowsBeforeInitialisationFailAndArePrinted)
{
    startDaemon();
    makeService();
    show(QStringLiteral("Ciao"), QStringLiteral("id-1"));
    ZembraDiagnostics::flush();
    EXPECT_EQ(console, QStringList{QStringLiteral("Chat notification failed: Bad state: Notification initialization failed")});
    EXPECT_TRUE(daemon->notifications().empty());
}

// A failed initialisation is not final. Once a server is there, the next show starts the service
// by itself, unlike a show on a service whose initialize() was never called.
TEST_F(ZembraWindowsNotificationsTest, NoServerFailsTheInitialisationThenAShowTriesAgain)
{
    makeService();
    // The task's exception comes out of runTask. ADD_FAILURE covers the case where nothing is
    // thrown, and does not end the test.
    try {
        test::runTask(service->initialize());
        ADD_FAILURE() << "initialised without a server";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
    }
    // There is no second initialize() here, so isInitialized() turning true below can only come
    // from the show.
    startDaemon();
    show(QStringLiteral("Ciao"), QStringLiteral("id-1"));
    EXPECT_TRUE(service->isInitialized());
    EXPECT_EQ(daemon->notifications().size(), 1u);
}

TEST_F(ZembraWindowsNotificationsTest, ConcurrentInitialisationsShareOneCall)
{
    startDaemon();
    makeService();
    bool first = false;
    bool second = false;
    // The task is taken by value so that it lives in the coroutine's own frame across the
    // suspension. QCoro tasks start running at once, so both calls are under way before the event
    // loop turns, and the flags tell when each has finished.
    auto track = [](QCoro::Task<void> task, bool& done) -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    track(service->initialize(), first);
    track(service->initialize(), second);
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    // Two callers but one capabilities request: the second call waited for the first one's result
    // and did not ask the server again.
    EXPECT_EQ(daemon->capabilityCalls(), 1);
    EXPECT_TRUE(service->isInitialized());
}

// A message text and the notification body it must produce; the name labels a failure.
struct BodyCase {
    const char* name;
    QString text;
    QString body;
};

TEST_F(ZembraWindowsNotificationsTest, ShowsTheFirstLineOnceWithANewServerId)
{
    startDaemon();
    makeService();
    test::runTask(service->initialize());
    // Only the first line counts, without the space around it. For "   \nil resto" that line is
    // blank, and the fixed sentence is shown rather than the second line. The markup case passes
    // unchanged because this server, started with default options, is not sent escaped text.
    const std::vector<BodyCase> cases{
        {"two lines", QStringLiteral("  Ciao, sono il tecnico  \nseconda riga"), QStringLiteral("Ciao, sono il tecnico")},
        {"carriage return", QStringLiteral("Prima\r\nseconda"), QStringLiteral("Prima")},
        {"blank first line", QStringLiteral("   \nil resto"), QStringLiteral("Hai ricevuto un messaggio.")},
        {"empty", QString(), QStringLiteral("Hai ricevuto un messaggio.")},
        {"markup stays text", QStringLiteral("<b>x</b> & y"), QStringLiteral("<b>x</b> & y")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case needs its own identity, or it would be suppressed like the repeat after the
        // loop.
        show(cases[i].text, QStringLiteral("id-%1").arg(i));
        // The count must grow by exactly one per case; this also guarantees that back() is the
        // notification of this case and not of the one before.
        ASSERT_EQ(daemon->notifications().size(), i + 1);
        const auto& shown = daemon->notifications().back();
        EXPECT_EQ(shown.body, cases[i].body);
        EXPECT_EQ(shown.summary, QStringLiteral("Nuovo messaggio Zembra"));
        EXPECT_EQ(shown.replacesId, 0u) << "our counter is never sent as the id to replace";
        EXPECT_TRUE(shown.actions.contains(QStringLiteral("default")));
    }
    // "id-0" belonged to the first case, which had a different text, so the identity alone decides
    // what is a repeat.
    show(QStringLiteral("di nuovo"), QStringLiteral("id-0"));
    EXPECT_EQ(daemon->notifications().size(), cases.size()) << "a repeated identity is suppressed";
    EXPECT_TRUE(console.isEmpty()) << console.join(QLatin1Char('|')).toStdString();
}

TEST_F(ZembraWindowsNotificationsTest, BodyIsEscapedWhenTheServerReadsMarkup)
{
    // The "body-markup" capability is what turns escaping on. The server would read the body as
    // markup, so a message with tags or links has to be sent as entities to appear as it was
    // typed.
    startDaemon({.capabilities = {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")}});
    makeService();
    test::runTask(service->initialize());
    show(QStringLiteral("<a href=\"http://x\">clic</a> & <i>y</i>"), QStringLiteral("id-1"));
    ASSERT_EQ(daemon->notifications().size(), 1u);
    // Quotes are escaped too, and each ampersand once: the typed & becomes &amp;, while the one in
    // &lt; is not escaped a second time.
    EXPECT_EQ(daemon->notifications()[0].body,
              QStringLiteral("&lt;a href=&quot;http://x&quot;&gt;clic&lt;/a&gt; &amp; &lt;i&gt;y&lt;/i&gt;"));
}

TEST_F(ZembraWindowsNotificationsTest, AReplacedServerIsAskedAgainAndHeardAlone)
{
    // The test keeps this connection for itself, so it can still send signals from the old
    // server's bus address after the server object is gone.
    QDBusConnection oldBus = bus->connect(QStringLiteral("old-server"));
    auto oldServer = std::make_unique<test::FakeNotificationDaemon>(oldBus, test::FakeNotificationDaemon::Options{});
    ASSERT_TRUE(oldServer->isRegistered());
    makeService();
    test::runTask(service->initialize());
    const QString payload = ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("s"), QStringLiteral("session"));
    // The old server does not get escaped text, so the body arrives as typed. That gives the
    // contrast with the second message, sent after the change of server.
    show(QStringLiteral("<b>uno</b>"), QStringLiteral("id-1"), payload);
    ASSERT_EQ(oldServer->notifications().size(), 1u);
    EXPECT_EQ(oldServer->notifications()[0].body, QStringLiteral("<b>uno</b>"));
    const uint oldId = oldServer->notifications()[0].serverId;

    // The old server gives up the name but stays on the bus: it no longer speaks for the service.
    oldServer.reset();
    // This server does read markup, so an escaped body below proves its capabilities were asked
    // for without a new initialize(). Starting at 9001 keeps its ids apart from oldId.
    startDaemon({.capabilities = {QStringLiteral("actions"), QStringLiteral("body-markup")}, .firstId = 9001});
    show(QStringLiteral("<b>due</b>"), QStringLiteral("id-2"), payload);
    ASSERT_EQ(daemon->notifications().size(), 1u);
    EXPECT_EQ(daemon->notifications()[0].body, QStringLiteral("&lt;b&gt;due&lt;/b&gt;"));

    QStringList delivered;
    service->setChatHandler([&](const QString& text) { delivered << text; });
    // Two wrong taps on the old id: one from the current server, which never issued it, and one
    // from the connection that did but no longer owns the name.
    daemon->invokeAction(oldId, QStringLiteral("default"));
    test::sendActionInvoked(oldBus, oldId, QStringLiteral("default"));
    // Order is kept per sender only. The marker tap comes from the new server, so the old
    // connection's signal must be through the bus before the marker is sent.
    routed(oldBus);
    awaitMarkerTap(delivered);
    EXPECT_TRUE(delivered.isEmpty()) << "neither the new server nor the old one may tap the old notification";
    // Index 0 is the "due" message; the marker came after it. Both messages carry the same
    // payload, which is why the list had to be proved empty before this tap.
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return !delivered.isEmpty(); }, 5s));
    EXPECT_EQ(delivered, QStringList{payload});
}

TEST_F(ZembraWindowsNotificationsTest, AnEarlyTapIsDeliveredWhenTheHandlerRegisters)
{
    startDaemon();
    makeService();
    test::runTask(service->initialize());
    const QString first = ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("dev-1"), QStringLiteral("device"), QStringLiteral("2"));
    const QString second = ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("sess-1"), QStringLiteral("session"));
    show(QStringLiteral("uno"), QStringLiteral("id-1"), first);
    show(QStringLiteral("due"), QStringLiteral("id-2"), second);
    ASSERT_EQ(daemon->notifications().size(), 2u);
    // No handler is registered yet. The service keeps one waiting tap, so the second replaces the
    // first.
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    daemon->invokeAction(daemon->notifications()[1].serverId, QStringLiteral("default"));
    settle();

    QStringList delivered;
    service->setChatHandler([&](const QString& payload) { delivered << payload; });
    // Checked with no wait in between: setting the handler delivers the waiting tap within the
    // call itself.
    EXPECT_EQ(delivered, QStringList{second}) << "only the last early tap waits";

    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return delivered.size() == 2; }, 5s));
    EXPECT_EQ(delivered[1], first);

    // Taking the handler away and setting it again would deliver a second time if the waiting tap
    // had not been used up.
    service->setChatHandler({});
    service->setChatHandler([&](const QString& payload) { delivered << payload; });
    EXPECT_EQ(delivered.size(), 2) << "nothing is pending after a delivery";
}

TEST_F(ZembraWindowsNotificationsTest, TapsNotFromOurServerOrForOthersAreIgnored)
{
    const QString payload = showDeviceChatOnAStartedService();
    // Three notifications to tap: index 0 has a valid chat payload, index 1 has JSON cut off in
    // the middle, and index 2 is valid JSON of another type.
    show(QStringLiteral("non json"), QStringLiteral("id-2"), QStringLiteral(R"({"type":"chat",)"));
    show(QStringLiteral("altro tipo"), QStringLiteral("id-3"), QStringLiteral(R"({"type":"other","id":"x"})"));
    ASSERT_EQ(daemon->notifications().size(), 3u);
    const uint ours = daemon->notifications()[0].serverId;

    QStringList delivered;
    service->setChatHandler([&](const QString& text) { delivered << text; });

    // Another client of the bus claims to be the server.
    QDBusConnection forger = bus->connect(QStringLiteral("forger"));
    // The id and the key are both right here, so the sender is the only thing that can give this
    // signal away. The next one also tries to pass a payload of its own as the key.
    test::sendActionInvoked(forger, ours, QStringLiteral("default"));
    test::sendActionInvoked(forger, ours, QStringLiteral(R"({"type":"chat","kind":"device","id":"evil"})"));
    // The server itself, for ids it never showed us.
    daemon->invokeAction(ours + 100, QStringLiteral("default"));
    daemon->invokeAction(1, QStringLiteral("default"));
    // Our own notifications whose payloads are no chat payload.
    daemon->invokeAction(daemon->notifications()[1].serverId, QStringLiteral("default"));
    daemon->invokeAction(daemon->notifications()[2].serverId, QStringLiteral("default"));
    // Without this the marker could overtake the forged signals, and the empty list would prove
    // nothing.
    routed(forger);
    awaitMarkerTap(delivered);
    EXPECT_TRUE(delivered.isEmpty()) << delivered.join(QLatin1Char('|')).toStdString();

    daemon->invokeAction(ours, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return !delivered.isEmpty(); }, 5s));
    EXPECT_EQ(delivered, QStringList{payload}) << "the payload is ours, never the signal's text";

    // The close signal and the tap have the same sender, so the close is handled first. The tap
    // repeats the id and key accepted a moment ago; only the closing makes the difference.
    daemon->closeNotification(ours, 2);
    daemon->invokeAction(ours, QStringLiteral("default"));
    awaitMarkerTap(delivered);
    EXPECT_EQ(delivered.size(), 1) << "a closed notification is no longer ours";
}

TEST_F(ZembraWindowsNotificationsTest, ConnectActionsGoToTheConnectHandler)
{
    startDaemon();
    makeService();
    test::runTask(service->initialize());
    // What follows "connect:" is trimmed, so "  dev-7 " names dev-7, and the second payload, only
    // spaces, names no device.
    show(QStringLiteral("In coda"), QStringLiteral("id-1"), QStringLiteral("connect:  dev-7 "));
    show(QStringLiteral("In coda"), QStringLiteral("id-2"), QStringLiteral("connect:   "));
    show(QStringLiteral("In coda"), QStringLiteral("id-3"), QStringLiteral("connect:dev-8"));
    ASSERT_EQ(daemon->notifications().size(), 3u);
    QStringList chats;
    // Registered throughout, so a connect tap that strayed into the chat path would show up in
    // `chats`.
    service->setChatHandler([&](const QString& text) { chats << text; });

    daemon->invokeAction(daemon->notifications()[1].serverId, QStringLiteral("default"));  // empty device id
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    daemon->invokeAction(daemon->notifications()[2].serverId, QStringLiteral("default"));
    // With no connect handler set there is no effect to wait for, so the test allows a fixed time
    // for the three taps to arrive.
    settle();
    QStringList devices;
    service->setConnectHandler([&](const QString& deviceId) { devices << deviceId; });
    EXPECT_EQ(devices, QStringList{QStringLiteral("dev-8")}) << "only the last early tap waits";
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return devices.size() == 2; }, 5s));
    EXPECT_EQ(devices[1], QStringLiteral("dev-7"));
    EXPECT_TRUE(chats.isEmpty());
}

// A receiver waiting in the queue: its notice offers "Connetti", and both that button and the
// notice itself reach the connect handler with the device.
TEST_F(ZembraWindowsNotificationsTest, AQueuedDeviceNoticeConnectsFromItsButtonOrItself)
{
    startDaemon();
    makeService();
    test::runTask(service->initialize());
    test::runTask(service->showQueuedDevice(QStringLiteral("dev-5"), QStringLiteral("Dispositivo in attesa"),
                                            QStringLiteral("Mac di Bruno attende assistenza.")));
    ASSERT_EQ(daemon->notifications().size(), 1u);
    const test::FakeNotificationDaemon::Notification& shown = daemon->notifications()[0];
    EXPECT_EQ(shown.summary, QStringLiteral("Dispositivo in attesa"));
    EXPECT_EQ(shown.body, QStringLiteral("Mac di Bruno attende assistenza."));
    EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Apri"), QStringLiteral("connect:dev-5"),
                                          QStringLiteral("Connetti")}));
    QStringList devices;
    service->setConnectHandler([&](const QString& deviceId) { devices << deviceId; });
    daemon->invokeAction(shown.serverId, QStringLiteral("connect:dev-5"));
    daemon->invokeAction(shown.serverId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return devices.size() == 2; }, 5s));
    EXPECT_EQ(devices, (QStringList{QStringLiteral("dev-5"), QStringLiteral("dev-5")}));

    // A console that went away took its handler along: a tap now waits for the next one.
    service->setConnectHandler({});
    daemon->invokeAction(shown.serverId, QStringLiteral("connect:dev-5"));
    settle();
    EXPECT_EQ(devices.size(), 2);
}

// The server says which key was clicked, but only a key we offered on that notification is a tap,
// and what it delivers is always our own payload.
TEST_F(ZembraWindowsNotificationsTest, ActionKeysWeNeverOfferedAreDropped)
{
    const QString payload = showDeviceChatOnAStartedService();
    ASSERT_EQ(daemon->notifications().size(), 1u);
    ASSERT_TRUE(daemon->notifications()[0].actions.contains(QStringLiteral("default")));
    const uint ours = daemon->notifications()[0].serverId;
    QStringList chats;
    QStringList devices;
    service->setChatHandler([&](const QString& text) { chats << text; });
    // Both handlers are set before the first tap, so a bad key would be noticed whichever way it
    // was routed.
    service->setConnectHandler([&](const QString& deviceId) { devices << deviceId; });

    // Keys shaped like a connect payload and like a chat payload, a plain word, the right key in
    // the wrong case, and an empty one. Matching must be exact.
    for (const QString& key : {QStringLiteral("connect:dev-9"), QStringLiteral(R"({"type":"chat","kind":"device","id":"evil"})"),
                               QStringLiteral("Apri"), QStringLiteral("Default"), QString()}) {
        daemon->invokeAction(ours, key);
    }
    // Signals of one sender arrive in order: once this tap is heard, the ones before it were handled.
    daemon->invokeAction(ours, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return !chats.isEmpty(); }, 5s));
    // Comparing the whole list, not just its last entry, shows that none of the five earlier keys
    // delivered anything.
    EXPECT_EQ(chats, QStringList{payload});
    EXPECT_TRUE(devices.isEmpty()) << devices.join(QLatin1Char('|')).toStdString();
}


TEST_F(ZembraWindowsNotificationsTest, ClearingTheChatHandlerTakesOnlyTheOwnRegistration)
{
    const QString payload = showDeviceChatOnAStartedService();
    ASSERT_EQ(daemon->notifications().size(), 1u);
    QStringList older;
    QStringList newer;
    // Each registration returns its own token, and the second takes over the single slot. A screen
    // that closes late can then clear with its old token and leave its successor's handler alone.
    const auto olderToken = service->setChatHandler([&](const QString& p) { older << p; });
    const auto newerToken = service->setChatHandler([&](const QString& p) { newer << p; });
    // The screen that registered first goes away: the later one keeps the slot.
    service->clearChatHandler(olderToken);
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return newer.size() == 1; }, 5s));
    EXPECT_TRUE(older.isEmpty());
    // Its own registration it does clear; a tap then waits for the next handler.
    service->clearChatHandler(newerToken);
    daemon->invokeAction(daemon->notifications()[0].serverId, QStringLiteral("default"));
    // This tap must reach nobody, so there is nothing to wait for but time; the count of `newer`
    // staying at 1 shows that the cleared handler was not called.
    settle();
    EXPECT_EQ(newer.size(), 1);
    QStringList next;
    service->setChatHandler([&](const QString& p) { next << p; });
    EXPECT_EQ(next, QStringList{payload});
}

// Reading must give back what writing put in, and also accept looser forms of the generation: the
// number 7 is read as the text "7", and null counts as absent.
TEST(ChatNotificationPayload, ReadsWhatItsWriterWrites)
{
    const auto read = ZembraWindowsNotifications::readChatNotificationPayload;
    const auto written = read(ZembraWindowsNotifications::chatNotificationPayload(QStringLiteral("d"), QStringLiteral("device"), QStringLiteral("7")));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kind, QStringLiteral("device"));
    EXPECT_EQ(written->id, QStringLiteral("d"));
    EXPECT_EQ(written->generation, QStringLiteral("7"));
    const auto numeric = read(QStringLiteral(R"({"type":"chat","kind":"device","id":"d","generation":7})"));
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->generation, QStringLiteral("7"));
    const auto nullGeneration = read(QStringLiteral(R"({"type":"chat","kind":"session","id":"s","generation":null})"));
    ASSERT_TRUE(nullGeneration);
    EXPECT_EQ(nullGeneration->generation, std::nullopt);
    // Refused input gives an empty optional instead of an exception: text that is no JSON, an
    // array instead of an object, another type, an empty id and a missing id.
    for (const char* refused : {"not json", "[1]", R"({"type":"call","id":"d"})", R"({"type":"chat","id":""})",
                                R"({"type":"chat","kind":"device"})"}) {
        EXPECT_EQ(read(QString::fromUtf8(refused)).has_value(), false) << refused;
    }
}

}  // namespace
}  // namespace zembra
