// The operator screen's session core against the real local backend and real enrolled receivers.

#include "app/screens/operator/operator_screen.h"

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/widgets/chat_dialog_frame.h"
#include "app/widgets/chat_input_field.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/session_chat_button.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "tests/app/screens/operator/shown_tool_tip.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::BackendProcess;
using test::runTask;
using test::waitUntil;

class OperatorScreenBackend : public ::testing::Test {
protected:
    // Has to run before the first fixture object exists, because the initialisers of `auth` and
    // `master` already dereference `backend`. GoogleTest guarantees that order.
    static void SetUpTestSuite()
    {
        // Static, so the directory lasts until the process exits and the environment variable
        // keeps pointing at an existing path between tests.
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // The suite owns the process through a raw pointer from here on; TearDownTestSuite deletes
        // it.
        backend = BackendProcess::start().release();
    }
    static void TearDownTestSuite() { delete backend; }

    void SetUp() override { runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword())); }

    // One enrolled device with the credentials it acts under. `chatGeneration` stays empty until
    // the device writes its first message.
    struct Receiver {
        std::unique_ptr<ZembraDeviceApi> api;
        DeviceIdentity identity;
        QString name;
        std::optional<QString> chatGeneration;
    };

    // Enrols a device and keeps it in `receivers`. With `online` false no heartbeat is sent, so
    // the backend knows the device but has never heard that it is running. The returned reference
    // stays valid for the whole test, since push_back on a deque does not move existing elements.
    Receiver& receiver(const QString& name, bool online = true)
    {
        // Each receiver gets its own in-memory credential store, so several devices can be
        // enrolled in one process without sharing or overwriting credentials.
        auto api = std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = SecureDeviceCredentialStore(std::make_unique<MemoryKeychainStore>()),
            .packageId = backend->packageId(),
            .packageToken = backend->packageToken(),
            .baseUrl = backend->baseUrl(),
        });
        DeviceIdentity identity = runTask(api->enroll(name));
        receivers.push_back({std::move(api), identity, name, std::nullopt});
        if (online) {
            heartbeat(receivers.back());
        }
        return receivers.back();
    }

    // Besides putting a device online, this is called inside the loops that wait for a release, so
    // the device keeps reporting while the test polls its busy state.
    void heartbeat(Receiver& r)
    {
        runTask(r.api->heartbeat({.displayName = r.name, .identity = r.identity}));
    }

    // The receiver writes in its device chat; the first message starts the conversation.
    void deviceSays(Receiver& r, const QString& text)
    {
        // The conversation is started once per receiver; the generation returned then accompanies
        // this message and later ones.
        if (!r.chatGeneration) {
            const Json started = runTask(r.api->deviceChat({.action = QStringLiteral("start"), .identity = r.identity}));
            r.chatGeneration = json::text(started, "generation");
        }
        runTask(r.api->deviceChat(
            {.action = QStringLiteral("send"), .generation = r.chatGeneration, .identity = r.identity, .text = text}));
    }

    // Asks the backend, not the screen, so a test can compare what the operator sees with what is
    // really claimed. Returns nullopt for a device missing from the list; callers that read `busy`
    // directly count on the device still being there.
    std::optional<MasterDevice> listed(const Receiver& r)
    {
        for (const MasterDevice& device : runTask(master.listDevices(backend->tenantId()))) {
            if (device.deviceId == r.identity.deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }

    // Completes the options a test cares about with the fixture's backend, tenant and preferences,
    // then shows the screen. The screen borrows `master` and `preferences` and its callback
    // captures the fixture, so it must be destroyed before the fixture. Tests ensure this by
    // holding it in a local variable.
    std::unique_ptr<OperatorScreen> screen(OperatorScreenOptions options = {})
    {
        options.masterApi = &master;
        options.tenantId = backend->tenantId();
        // Only an untouched default address is replaced. A test that sets another one, such as a
        // scripted server that fails, keeps it for the session calls while `master` still talks to
        // the real backend.
        if (options.session.apiBaseUrl == QString::fromUtf8(build_settings::apiBaseUrl)) {
            options.session.apiBaseUrl = backend->baseUrl();
        }
        options.session.preferences = &preferences;
        options.onSessionChanged = [this](const std::optional<QString>& name) { sessionChanges.push_back(name); };
        auto result = std::make_unique<OperatorScreen>(std::move(options));
        result->resize(900, 640);
        // Showing the window matters for later checks: Qt reports a child widget as visible only
        // when its ancestors are shown too.
        result->show();
        return result;
    }

    static std::set<QString> ids(const std::vector<OnlineHost>& hosts)
    {
        std::set<QString> result;
        for (const OnlineHost& host : hosts) {
            result.insert(host.deviceId);
        }
        return result;
    }

    // The receiver as the list shows an online Mac.
    static OnlineHost onlineHost(const Receiver& r)
    {
        return {.deviceId = r.identity.deviceId, .displayName = r.name, .platform = QStringLiteral("macos"), .online = true};
    }

    // Cards are found by their object name, "host:" followed by the device id. A null result means
    // that there is no such card yet or that it has no push button, which lets tests poll until
    // the card is built.
    static QPushButton* connectButton(OperatorScreen& s, const QString& deviceId)
    {
        QWidget* card = s.findChild<QWidget*>(QStringLiteral("host:") + deviceId);
        return card ? card->findChild<QPushButton*>() : nullptr;
    }

    static BackendProcess* backend;
    // Declared before `preferences`, whose initialiser takes its file path from this directory.
    QTemporaryDir preferencesDir;
    Preferences preferences{preferencesDir.filePath(QStringLiteral("preferences.json"))};
    // Declared before `master`, which fetches its tokens through `auth`; members are destroyed in
    // reverse, so `master` goes first.
    FirebaseAuth auth{{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")}};
    ZembraMasterApi master{{.idTokenProvider = [this] { return auth.idToken(); }, .baseUrl = backend->baseUrl()}};
    // Stable references while receivers are added.
    std::deque<Receiver> receivers;
    // Records the calls of onSessionChanged in order: a host name when a session begins, nullopt
    // when it ends. An empty vector therefore means that no session was ever reported.
    std::vector<std::optional<QString>> sessionChanges;
};

BackendProcess* OperatorScreenBackend::backend = nullptr;

// Of six receivers two should appear: the online one and the busy one with a chat. The other four
// each lack one condition: no heartbeat, removed from the queue, stored as this computer's own id,
// or claimed without a conversation.
TEST_F(OperatorScreenBackend, ListsOnlyReachableHostsOfItsKind)
{
    Receiver& online = receiver(QStringLiteral("Anna & Co"));
    Receiver& offline = receiver(QStringLiteral("Spento"), false);
    Receiver& hidden = receiver(QStringLiteral("Nascosto"));
    runTask(master.removeDeviceFromQueue(hidden.identity.deviceId, backend->tenantId()));
    Receiver& own = receiver(QStringLiteral("Questo PC"));
    // Stored before the screen is created, so the first list already knows which device is this
    // computer.
    preferences.setString(QStringLiteral("zembra.hostId"), own.identity.deviceId);
    Receiver& busy = receiver(QStringLiteral("Occupato"));
    runTask(master.claimDevice(busy.identity.deviceId, backend->tenantId()));
    // A busy device that has a conversation stays listed for its chat, without "Connetti".
    Receiver& busyWithChat = receiver(QStringLiteral("Occupato con chat"));
    deviceSays(busyWithChat, QStringLiteral("ciao"));
    runTask(master.claimDevice(busyWithChat.identity.deviceId, backend->tenantId()));

    auto s = screen();
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const std::set<QString> expected{online.identity.deviceId, busyWithChat.identity.deviceId};
    const std::set<QString> shown = ids(s->hosts());
    // Receivers of other tests share the tenant; only this test's count.
    std::set<QString> mine;
    for (const Receiver& r : receivers) {
        if (shown.contains(r.identity.deviceId)) {
            mine.insert(r.identity.deviceId);
        }
    }
    EXPECT_EQ(mine, expected);
    EXPECT_FALSE(shown.contains(offline.identity.deviceId));
    // The host data can be loaded before the cards exist, so the button is awaited separately.
    ASSERT_TRUE(waitUntil([&] { return connectButton(*s, online.identity.deviceId) != nullptr; }));
    EXPECT_TRUE(connectButton(*s, online.identity.deviceId)->isEnabled());
    // The busy host's card still has its button, but disabled: the chat can be reached while a
    // second claim cannot be started.
    EXPECT_FALSE(connectButton(*s, busyWithChat.identity.deviceId)->isEnabled());

    // Every receiver here was enrolled the ordinary way, so a screen for this other kind must be
    // empty. No filtering by test is needed when nothing at all is expected.
    auto agents = screen({.kind = QStringLiteral("system_agent")});
    ASSERT_TRUE(waitUntil([&] { return agents->hostsLoaded(); }));
    EXPECT_TRUE(agents->hosts().empty());
}

// The backend's names reach the cards' tool tips as they were typed.
TEST_F(OperatorScreenBackend, HostNamesShowAsPlainTextInToolTips)
{
    const QString name = QStringLiteral("<b>Anna</b> <i>& Co</i>");
    Receiver& r = receiver(name);
    deviceSays(r, QStringLiteral("ciao"));
    auto s = screen();
    QWidget* card = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (card = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)) != nullptr; }));
    QStringList tips;
    for (const QWidget* widget : card->findChildren<QWidget*>()) {
        if (!widget->toolTip().isEmpty()) {
            tips << test::shownToolTip(widget->toolTip());
        }
    }
    EXPECT_TRUE(tips.contains(name)) << tips.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(tips.contains(QStringLiteral("Chat con ") + name)) << tips.join(QLatin1Char('|')).toStdString();
}

TEST_F(OperatorScreenBackend, FirstListIsSilentThenEachNewDeviceMessageNotifiesOnce)
{
    Receiver& r = receiver(QStringLiteral("Chat Mario"));
    deviceSays(r, QStringLiteral("primo"));
    auto s = screen();
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    // The first list took "primo" as already known. This second pass shows that an unchanged
    // conversation stays silent on a refresh as well.
    runTask(s->refreshHosts());
    EXPECT_EQ(s->snackBarText(), QString());

    deviceSays(r, QStringLiteral("secondo"));
    runTask(s->refreshHosts());
    EXPECT_EQ(s->snackBarText(), QStringLiteral("Nuovo messaggio da Chat Mario."));
    // The old notice has to disappear first; otherwise the last check would read its leftover text
    // and could not tell it from a repeated notification.
    ASSERT_TRUE(waitUntil([&] { return s->snackBarText().isEmpty(); }, 8s));
    runTask(s->refreshHosts());
    EXPECT_EQ(s->snackBarText(), QString());
}

TEST_F(OperatorScreenBackend, ClaimThenTheWatchdogEndsAndReleasesTheSession)
{
    Receiver& r = receiver(QStringLiteral("Lento"));
    // Shortens the watchdog to 1.5 seconds so the timeout happens within the test. Nothing answers
    // on the signalling side, so the attempt can only end that way.
    auto s = screen({.session = {.connectWatchdog = 1500ms}});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const auto host = std::find_if(s->hosts().begin(), s->hosts().end(),
                                   [&](const OnlineHost& h) { return h.deviceId == r.identity.deviceId; });
    ASSERT_NE(host, s->hosts().end());
    s->connectToHost(*host);
    // The claim runs in the background here. Both conditions are needed: the session id shows that
    // the claim succeeded, and the cleared connecting flag shows that the step has finished.
    ASSERT_TRUE(waitUntil([&] { return s->sessionId().has_value() && !s->isConnecting(); }));
    EXPECT_EQ(sessionChanges, (std::vector<std::optional<QString>>{QStringLiteral("Lento")}));
    EXPECT_TRUE(listed(r)->busy);

    // No host answers: the watchdog ends the attempt and gives the device back.
    ASSERT_TRUE(waitUntil([&] { return !s->sessionId(); }, 10s));
    // The wording is fixed and does not follow the shortened watchdog, so it mentions 45 seconds
    // here too.
    EXPECT_EQ(s->status(), QStringLiteral("Il PC remoto non ha risposto entro 45 secondi. Verifica che ZembraQS sia "
                                          "aperto e online, poi riprova."));
    EXPECT_EQ(sessionChanges.back(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        heartbeat(r);
        return !listed(r)->busy;
    }));
}

// The list is rebuilt at every refresh; a chat opened from the waiting line stays open, with what
// the technician was typing: the device chat of a host with a conversation, and the session chat of
// a mobile receiver, whose chat is all the session has.
TEST_F(OperatorScreenBackend, AChatOpenedWhileWaitingOutlivesTheListRefresh)
{
    Receiver& talking = receiver(QStringLiteral("In attesa con chat"));
    deviceSays(talking, QStringLiteral("ciao"));
    Receiver& mobile = receiver(QStringLiteral("Telefono di Dario"));
    struct Case {
        Receiver* receiver;
        QString platform;
    };
    for (const Case& c : {Case{&talking, QStringLiteral("macos")}, Case{&mobile, QStringLiteral("ios")}}) {
        SCOPED_TRACE(c.platform.toStdString());
        auto s = screen();
        ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
        const auto found = std::find_if(s->hosts().begin(), s->hosts().end(),
                                        [&](const OnlineHost& h) { return h.deviceId == c.receiver->identity.deviceId; });
        ASSERT_NE(found, s->hosts().end());
        OnlineHost host = *found;
        host.platform = c.platform;
        runTask(s->connectToHost(host));
        ASSERT_TRUE(s->sessionId());

        QAbstractButton* chat = nullptr;
        for (QWidget* widget : s->findChildren<QWidget*>()) {
            if (!widget->isVisible()) {
                continue;
            }
            if (auto* device = qobject_cast<DeviceChatButton*>(widget)) {
                chat = device->button();
            } else if (auto* session = qobject_cast<SessionChatButton*>(widget)) {
                chat = session->button();
            }
        }
        ASSERT_TRUE(chat);
        EXPECT_EQ(c.platform == QStringLiteral("ios"), qobject_cast<SessionChatButton*>(chat->parentWidget()) != nullptr);
        chat->click();
        QPointer<ChatDialogFrame> dialog;
        ASSERT_TRUE(waitUntil([&] { return (dialog = qobject_cast<ChatDialogFrame*>(QApplication::activeModalWidget())); }));
        dialog->input()->setPlainText(QStringLiteral("Un attimo, arrivo"));

        QPointer<QWidget> card = s->findChild<QWidget*>(QStringLiteral("host:") + c.receiver->identity.deviceId);
        runTask(s->refreshHosts());
        // The rebuild deletes the old widgets later; the test's own loop would not get to it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(card.isNull()) << "the list was not rebuilt";
        ASSERT_TRUE(dialog) << "the refresh destroyed the chat dialog";
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->inputText(), QStringLiteral("Un attimo, arrivo"));
        dialog->reject();
        runTask(s->endSessionWith(std::nullopt), 20s);
    }
}

// The receiver gives the session up: the console's next signal pull is answered 410 and the
// attempt ends there, instead of at the watchdog.
TEST_F(OperatorScreenBackend, ASessionEndedAtTheBackendEndsTheAttempt)
{
    Receiver& r = receiver(QStringLiteral("Rinuncia"));
    auto s = screen();
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const OnlineHost host = onlineHost(r);
    runTask(s->connectToHost(host));
    ASSERT_TRUE(s->sessionId());
    const DeviceHeartbeat assigned = runTask(r.api->heartbeat({.displayName = r.name, .identity = r.identity}));
    ASSERT_EQ(assigned.assignedSessionId, s->sessionId());
    ZembraCloudApi cloud({.baseUrl = backend->baseUrl()});
    runTask(cloud.releaseSession(QStringLiteral("device"), *assigned.assignedSessionId, *assigned.sessionToken));
    ASSERT_TRUE(waitUntil([&] { return !s->sessionId(); }, 10s));
    EXPECT_EQ(s->sessionState(), RemoteSessionState::idle);
    EXPECT_EQ(sessionChanges.back(), std::nullopt);
}

// "Annulla tentativo" while the viewer still starts (its TURN servers are on their way): the attempt
// ends at once, and the start that completes afterwards changes nothing.
TEST_F(OperatorScreenBackend, CancellingWhileTheViewerStartsEndsTheAttempt)
{
    Receiver& r = receiver(QStringLiteral("Avvio lento"));
    test::ScriptedHttpServer slow([](const test::ScriptedHttpServer::Request& request) {
        if (request.path.endsWith("zembra_session_turn_credentials")) {
            return test::ScriptedHttpServer::Response{.status = 500, .body = R"({"error":"internal"})", .delay = 1500ms};
        }
        return test::ScriptedHttpServer::Response{.body = "{}"};
    });
    preferences.setString(QStringLiteral("zembra.settings.defaultIceTransportMode"), QStringLiteral("turn"));
    auto s = screen({.session = {.apiBaseUrl = slow.baseUrl()}});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const OnlineHost host = onlineHost(r);
    s->connectToHost(host);
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QPushButton* button : s->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Annulla tentativo") && button->isVisible()) {
                cancel = button;
            }
        }
        return cancel != nullptr;
    }));
    ASSERT_TRUE(s->isConnecting());
    cancel->click();
    ASSERT_TRUE(waitUntil([&] { return !s->sessionId() && !s->isConnecting(); }, 10s));
    test::spin(2s);
    EXPECT_FALSE(s->sessionId());
    EXPECT_FALSE(s->isConnecting());
    EXPECT_EQ(s->status(), std::nullopt);
    EXPECT_EQ(sessionChanges, (std::vector<std::optional<QString>>{QStringLiteral("Avvio lento"), std::nullopt}));
}

TEST_F(OperatorScreenBackend, AReleaseThatKeepsFailingIsReportedAfterThreeTries)
{
    Receiver& r = receiver(QStringLiteral("Rilascio"));
    test::ScriptedHttpServer failing([](const test::ScriptedHttpServer::Request&) {
        return test::ScriptedHttpServer::Response{.status = 500, .body = R"({"error":"internal"})"};
    });
    auto s = screen({.session = {.apiBaseUrl = failing.baseUrl()}});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const OnlineHost host = onlineHost(r);
    runTask(s->connectToHost(host));
    ASSERT_TRUE(s->sessionId());
    runTask(s->endSessionWith(std::nullopt), 20s);
    ASSERT_TRUE(waitUntil([&] { return s->status() && s->status()->startsWith(QStringLiteral("Viewer chiuso")); }, 15s));
    EXPECT_TRUE(s->status()->startsWith(QStringLiteral(
        "Viewer chiuso localmente, ma il rilascio remoto non è stato confermato: HTTP 500")))
        << s->status()->toStdString();
    int releases = 0;
    for (const auto& request : failing.requests()) {
        releases += request.path.endsWith("zembra_session_release") ? 1 : 0;
    }
    EXPECT_EQ(releases, 3);
}

TEST_F(OperatorScreenBackend, AClaimArrivingAfterTheTabClosedIsReleased)
{
    Receiver& r = receiver(QStringLiteral("Abbandonato"));
    auto s = screen();
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const OnlineHost host = onlineHost(r);
    s->connectToHost(host);
    s.reset();
    // The claim lands after the screen went away; it is given back.
    test::spin(1s);
    ASSERT_TRUE(waitUntil([&] {
        heartbeat(r);
        return !listed(r)->busy;
    }));
    EXPECT_TRUE(sessionChanges.empty());
}

TEST_F(OperatorScreenBackend, TheInitialDeviceIsNotClaimedWhileBusy)
{
    Receiver& r = receiver(QStringLiteral("Già in uso"));
    // The conversation keeps the device in the list although it is busy. The refusal below
    // therefore comes from its busy state and not from its absence.
    deviceSays(r, QStringLiteral("aiuto"));
    runTask(master.claimDevice(r.identity.deviceId, backend->tenantId()));
    auto s = screen({.initialDeviceId = r.identity.deviceId});
    ASSERT_TRUE(waitUntil([&] { return s->status().has_value(); }));
    EXPECT_EQ(s->status(), QStringLiteral("Il sistema selezionato non è online."));
    EXPECT_FALSE(s->sessionId());
    EXPECT_TRUE(sessionChanges.empty());
}

TEST_F(OperatorScreenBackend, ATappedDeviceChatOpensOnlyForAHostWithAConversation)
{
    Receiver& quiet = receiver(QStringLiteral("Senza chat"));
    Receiver& talking = receiver(QStringLiteral("Con chat"));
    deviceSays(talking, QStringLiteral("buongiorno"));
    // A tap that arrives before the first list waits for it.
    auto s = screen({.initialChatNotificationPayload = QStringLiteral(R"({"type":"chat","kind":"device","id":")") +
                                                        quiet.identity.deviceId + QStringLiteral("\"}")});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    // A dialog that must not appear cannot be awaited, so the event loop runs for a moment before
    // the check.
    test::spin(300ms);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    s->openChatFromNotification(QStringLiteral(R"({"type":"chat","kind":"device","id":")") + talking.identity.deviceId +
                                QStringLiteral("\",\"generation\":\"") + *talking.chatGeneration + QStringLiteral("\"}"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<ChatDialogFrame*>(QApplication::activeModalWidget()) != nullptr; }));
    // Closes the modal dialog so that it does not outlive the screen or disturb later checks for
    // an active modal widget.
    qobject_cast<ChatDialogFrame*>(QApplication::activeModalWidget())->reject();
}

// The list refreshes every 5 s; a host's menu that the technician opened stays open meanwhile.
TEST_F(OperatorScreenBackend, AHostMenuStaysOpenWhileTheListRefreshes)
{
    Receiver& r = receiver(QStringLiteral("Cassa 2"));
    auto s = screen({.canManageDevices = true});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    auto* manage = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)->findChild<QToolButton*>();
    // QPointer turns null when the menu is destroyed, so the test can tell a deleted menu from one
    // that is merely hidden.
    QPointer<QMenu> menu = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)->findChild<QMenu*>();
    ASSERT_TRUE(manage && menu);
    // popup() returns at once, unlike exec(), which leaves the test free to refresh the list while
    // the menu is open.
    menu->popup(manage->mapToGlobal(QPoint(0, manage->height())));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    runTask(s->refreshHosts());
    // Gives deferred deletions and queued rebuilds a chance to run, so a menu destroyed slightly
    // late is noticed too.
    test::spin(300ms);
    ASSERT_TRUE(menu) << "the refresh destroyed the open menu";
    EXPECT_TRUE(menu->isVisible());

    // Once it closes, the list shows the refreshed cards.
    menu->close();
    // The menu belongs to the old card, so its destruction is the sign that the postponed rebuild
    // took place.
    EXPECT_TRUE(waitUntil([&] { return menu.isNull(); })) << "the list was not rebuilt after the menu closed";
    EXPECT_NE(s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId), nullptr);
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST_F(OperatorScreenBackend, DisposalReleasesTheSession)
{
    Receiver& r = receiver(QStringLiteral("Chiuso con la scheda"));
    auto s = screen();
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    const OnlineHost host = onlineHost(r);
    runTask(s->connectToHost(host));
    ASSERT_TRUE(s->sessionId());
    s.reset();
    ASSERT_TRUE(waitUntil([&] {
        heartbeat(r);
        return !listed(r)->busy;
    }));
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

// A dialog that exists but is hidden counts as absent, so waiting on this function means waiting
// until the user could see it.
QDialog* shownDialog(QWidget* screen, const QString& name)
{
    QDialog* dialog = screen->findChild<QDialog*>(name);
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// Matches the label exactly and returns null when there is none. The callers click the result
// directly, so they must pass the right label of an open dialog.
QPushButton* buttonNamed(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// Does nothing unless the variable names a folder. The folder must already exist, since saving
// does not create it, and a failed save does not fail the test.
void screenshot(QWidget* widget, const char* name)
{
    const QByteArray folder = qgetenv("ZEMBRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        widget->grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }
}

TEST_F(OperatorScreenBackend, RenameAndRemoveThroughTheirDialogs)
{
    Receiver& r = receiver(QStringLiteral("Cassa 1"));
    auto s = screen({.canManageDevices = true});
    ASSERT_TRUE(waitUntil([&] { return s->hostsLoaded(); }));
    // Reads the list afresh on each call and returns a copy, because a refresh may replace the
    // entries. The device must be listed, as the search result is dereferenced unchecked.
    const auto find = [&] {
        return *std::find_if(s->hosts().begin(), s->hosts().end(), [&](const OnlineHost& h) { return h.deviceId == r.identity.deviceId; });
    };
    QMenu* menu = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)->findChild<QMenu*>();
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction* action : menu->actions()) {
        items << action->text();
    }
    // The triggers below address the actions by position, 0 for renaming and 1 for removing, so
    // this order matters to the rest of the test.
    EXPECT_EQ(items, (QStringList{QStringLiteral("Rinomina"), QStringLiteral("Chiudi QS e rimuovi dalla coda")}));

    // An empty name is refused on this side.
    menu->actions()[0]->trigger();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(s.get(), QStringLiteral("renameDeviceDialog"))) != nullptr; }));
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("displayName"));
    EXPECT_EQ(field->text(), QStringLiteral("Cassa 1"));
    EXPECT_EQ(field->maxLength(), 64);
    screenshot(dialog, "rename-dialog");
    // Three spaces instead of an empty string show that the name is judged after trimming.
    field->setText(QStringLiteral("   "));
    buttonNamed(dialog, QStringLiteral("Salva"))->click();
    ASSERT_TRUE(waitUntil([&] { return s->snackBarText() == QStringLiteral("Inserisci un nome per l’utente."); }));

    // The menu is looked up again before each use because a list refresh may have rebuilt the card
    // and destroyed the previous one.
    menu = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)->findChild<QMenu*>();
    menu->actions()[0]->trigger();
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(s.get(), QStringLiteral("renameDeviceDialog"))) != nullptr; }));
    // The outer spaces must be gone from the stored name, while the ampersand must survive: "
    // Cassa & Banco " becomes "Cassa & Banco".
    dialog->findChild<QLineEdit*>(QStringLiteral("displayName"))->setText(QStringLiteral(" Cassa & Banco "));
    buttonNamed(dialog, QStringLiteral("Salva"))->click();
    ASSERT_TRUE(waitUntil([&] { return find().displayName == QStringLiteral("Cassa & Banco"); }));

    menu = s->findChild<QWidget*>(QStringLiteral("host:") + r.identity.deviceId)->findChild<QMenu*>();
    menu->actions()[1]->trigger();
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(s.get(), QStringLiteral("removeDeviceDialog"))) != nullptr; }));
    bool textShown = false;
    // The label is searched by its complete text among all labels, which also checks that the new
    // name is inserted with its ampersand intact.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        textShown |= label->text() == QStringLiteral("Zembra QS verrà chiuso sul dispositivo \"Cassa & Banco\" e rimosso dalla "
                                                     "coda. Se l’interlocutore lo riapre, tornerà visibile.");
    }
    EXPECT_TRUE(textShown);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Chiudi QS e rimuovi dalla coda"));
    screenshot(dialog, "remove-dialog");
    buttonNamed(dialog, QStringLiteral("Chiudi e rimuovi"))->click();
    ASSERT_TRUE(waitUntil([&] { return s->snackBarText() == QStringLiteral("Richiesta di chiusura inviata a Cassa & Banco."); }));
    // By the time the notice is shown the host must already be gone from the screen's list; no
    // further refresh is requested here.
    EXPECT_TRUE(std::none_of(s->hosts().begin(), s->hosts().end(), [&](const OnlineHost& h) { return h.deviceId == r.identity.deviceId; }));
}

}  // namespace
}  // namespace zembra
