// The device chat of both sides against the local backend, plus the replies a backend must never send.

#include "app/services/signaling/device_chat_channel.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace std::chrono_literals;
using zembra::DeviceChatChannel;
using zembra::DeviceIdentity;
using zembra::Json;
using zembra::ZembraDeviceApi;
using zembra::ZembraMasterApi;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::spin;
using zembra::test::waitUntil;

namespace {

// The fields stand in the order of the showChatNotification arguments because observed fills them
// by position. All four are QString, so a swapped pair would still compile and only show up as odd
// test failures.
struct Shown {
    QString text;
    QString id;
    QString title;
    QString payload;
};

// What one channel did: requests by action, notifications, incoming calls, generations.
struct Seen {
    // Keyed by the action string. Reading an action that was not requested yet inserts it with 0,
    // so the tests can compare counts without checking for the key.
    std::map<QString, int> requests;
    std::vector<Shown> notifications;
    int incoming = 0;
    std::vector<QString> generations;
};

// Puts recording wrappers around the options of a channel and returns them. The request still
// reaches the given backend or script, while the three callbacks are replaced outright. The
// wrappers hold seen by reference, so a Seen has to outlive the channel or the channel has to be
// disposed first.
DeviceChatChannel::Options observed(Seen& seen, DeviceChatChannel::Options options)
{
    // The original request is taken out before options.request is overwritten, since the wrapper
    // needs its own copy to forward to.
    DeviceChatChannel::Request inner = std::move(options.request);
    options.request = [&seen, inner](QString action, std::optional<QString> generation,
                                     std::optional<QString> text) -> QCoro::Task<Json> {
        // Counted before forwarding: the next statement moves action away, and a request that
        // throws must count as well.
        ++seen.requests[action];
        co_return co_await inner(std::move(action), std::move(generation), std::move(text));
    };
    options.onIncoming = [&seen] { ++seen.incoming; };
    options.onGenerationChanged = [&seen](const QString& generation) { seen.generations.push_back(generation); };
    options.showChatNotification = [&seen](const QString& text, const QString& id, const QString& title,
                                           const QString& payload) {
        seen.notifications.push_back({text, id, title, payload});
    };
    return options;
}

// The message texts in the order the channel holds them, so that one comparison checks content,
// order and number together.
QStringList texts(const DeviceChatChannel& channel)
{
    QStringList result;
    for (const Json& message : channel.messages()) {
        result << zembra::json::text(message, "text");
    }
    return result;
}

// One backend serves the whole suite, while the API clients and the enrolled device are made anew
// for each test. Conversations hang on the device id, so a test starts with a chat of its own
// although the backend keeps running.
class DeviceChatBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The master client's trusted identifier lives in the process-wide preferences.
        static QTemporaryDir config;
        // Set before the backend starts and before a fixture builds its clients. The directory is
        // static so that it outlives this function and is still there while the tests run.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // Ownership passes to the raw static pointer; TearDownTestSuite deletes it after the last
        // test.
        backend = BackendProcess::start().release();
    }
    static void TearDownTestSuite() { delete backend; }

    void SetUp() override
    {
        // Signing in gives auth the token that master asks for through its idTokenProvider, so the
        // operator's calls depend on this step. The enrolment result is then read by both request
        // builders and both channel factories, which is why channels are made in the test bodies
        // and not before.
        runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        receiver = runTask(devices.enroll(QStringLiteral("Mac di Anna")));
    }

    // The receiver's way to the backend: it identifies itself with the whole enrolled identity.
    // Tests also call it directly to act without the knowledge of a channel, in which case no Seen
    // counts the request.
    DeviceChatChannel::Request receiverRequest()
    {
        return [this](QString action, std::optional<QString> generation, std::optional<QString> text) {
            return devices.deviceChat(
                {.action = action, .generation = generation, .identity = receiver, .text = text});
        };
    }

    // The operator's way to the same conversation: the signed-in master client names the tenant
    // and the device instead of presenting the device's identity.
    DeviceChatChannel::Request operatorRequest()
    {
        return [this](QString action, std::optional<QString> generation, std::optional<QString> text) {
            return master.deviceChat({.action = action,
                                      .deviceId = receiver.deviceId,
                                      .generation = generation,
                                      .tenantId = backend->tenantId(),
                                      .text = text});
        };
    }

    // Ticks are slow unless a case is about them, so that a tick's listing never meets the case's own.
    std::unique_ptr<DeviceChatChannel> receiverChannel(Seen& seen, std::chrono::milliseconds poll = 1h)
    {
        // The role is not set here, so the receiver's side relies on the default role of the
        // options.
        return std::make_unique<DeviceChatChannel>(observed(
            seen, {.deviceId = receiver.deviceId, .request = receiverRequest(), .pollInterval = poll}));
    }

    std::unique_ptr<DeviceChatChannel> operatorChannel(Seen& seen, const QString& generation,
                                                       std::function<QDateTime()> now = {},
                                                       std::chrono::milliseconds poll = 4s)
    {
        // Unlike the receiver, the operator is given the generation to join and a lookup for its
        // successor. A test that passes now controls the clock of the activity window, while the
        // poll ticks still run in real time.
        return std::make_unique<DeviceChatChannel>(observed(seen, {.deviceId = receiver.deviceId,
                                                                   .request = operatorRequest(),
                                                                   .role = DeviceChatChannel::operatorRole,
                                                                   .peerName = QStringLiteral("Mac di Anna"),
                                                                   .generation = generation,
                                                                   .findGeneration = [this] { return currentGeneration(); },
                                                                   .now = std::move(now),
                                                                   .pollInterval = poll}));
    }

    // Looks the receiver's device up in the tenant's list. An empty chatGeneration counts as no
    // conversation, so the result is nullopt both for a device without a chat and for one that is
    // not listed.
    QCoro::Task<std::optional<QString>> currentGeneration()
    {
        for (const zembra::MasterDevice& device : co_await master.listDevices(backend->tenantId())) {
            if (device.deviceId == receiver.deviceId && !device.chatGeneration.isEmpty()) {
                co_return device.chatGeneration;
            }
        }
        co_return std::nullopt;
    }

    // Posts as the technician without an operator channel. It returns once the request has
    // finished, so a listing asked for afterwards can already contain the message.
    void operatorSends(const QString& generation, const QString& text)
    {
        runTask(operatorRequest()(QStringLiteral("send"), generation, text));
    }

    static BackendProcess* backend;
    // The member initializers read backend, so the process has to be running before a fixture is
    // constructed; SetUpTestSuite runs early enough for that. auth comes before master because
    // master's token callback uses it, and members are destroyed in reverse order.
    zembra::FirebaseAuth auth{{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")}};
    ZembraMasterApi master{{.idTokenProvider = [this] { return auth.idToken(); }, .baseUrl = backend->baseUrl()}};
    // The credential store is a new one in memory for each fixture, so an identity enrolled by one
    // test is not found by the next.
    ZembraDeviceApi devices{{
        .store = zembra::SecureDeviceCredentialStore(std::make_unique<zembra::MemoryKeychainStore>()),
        .packageId = backend->packageId(),
        .packageToken = backend->packageToken(),
        .baseUrl = backend->baseUrl(),
    }};
    DeviceIdentity receiver;
};

BackendProcess* DeviceChatBackendTest::backend = nullptr;

// Follows one conversation from its start through a message each way to a dialog that opens and
// closes. The channel's own message takes sequence 1 and the technician's takes 2, which is the
// number expected in the notification id.
TEST_F(DeviceChatBackendTest, ReceiverStartsNotifiesTheTechnicianAndCountsUnread)
{
    Seen seen;
    auto channel = receiverChannel(seen);
    runTask(channel->start());
    ASSERT_TRUE(channel->generation());
    const QString generation = *channel->generation();
    // Starting announces the new generation exactly once.
    EXPECT_EQ(seen.generations, std::vector<QString>{generation});
    // The conversation is still empty, so the baseline is 0 and a later operator message counts as
    // news.
    EXPECT_EQ(channel->lastSeenSequence(), 0);
    EXPECT_TRUE(channel->isPolling());

    runTask(channel->send(QStringLiteral("Ho un problema con la stampante")));
    operatorSends(generation, QStringLiteral("Arrivo subito"));
    runTask(channel->refresh());
    EXPECT_EQ(texts(*channel), (QStringList{"Ho un problema con la stampante", "Arrivo subito"}));
    // Only the technician's message is news, and only it is unread.
    ASSERT_EQ(seen.notifications.size(), 1u);
    EXPECT_EQ(seen.notifications[0].text, "Arrivo subito");
    EXPECT_EQ(seen.notifications[0].title, "Tecnico");
    // The last part is the message's sequence, 2 here, since the device's own message was stored
    // first. Device id and generation tie the notification to this conversation.
    EXPECT_EQ(seen.notifications[0].id,
              zembra::chatNotificationId(QStringLiteral("device"), QStringList{receiver.deviceId, generation},
                                         QStringLiteral("2")));
    EXPECT_EQ(seen.notifications[0].payload, zembra::ZembraWindowsNotifications::chatNotificationPayload(
                                                 receiver.deviceId, QStringLiteral("device"), generation));
    EXPECT_EQ(seen.incoming, 1);
    EXPECT_EQ(channel->unreadCount(), 1);

    // With a dialog open a new message is notified but not announced; closing marks all read.
    channel->openChat();
    // Opened twice because the channel counts openings, as with two dialogs: the first closeChat
    // leaves the chat open and the second ends it.
    channel->openChat();
    operatorSends(generation, QStringLiteral("Riavvii il PC, per favore"));
    runTask(channel->refresh());
    EXPECT_EQ(seen.notifications.size(), 2u);
    EXPECT_EQ(seen.incoming, 1);
    channel->closeChat();
    EXPECT_TRUE(channel->isChatOpen());
    channel->closeChat();
    EXPECT_FALSE(channel->isChatOpen());
    EXPECT_EQ(channel->unreadCount(), 0);
    channel->dispose();
}

// The first listing of a restarted channel is its baseline: what is already stored is shown but
// neither notified nor announced. Only the message sent after it, sequence 2, produces a
// notification.
TEST_F(DeviceChatBackendTest, RestartedReceiverDoesNotNotifyTheOldConversationAgain)
{
    Seen first;
    auto channel = receiverChannel(first);
    runTask(channel->start());
    const QString generation = *channel->generation();
    operatorSends(generation, QStringLiteral("Buongiorno"));
    runTask(channel->refresh());
    ASSERT_EQ(first.notifications.size(), 1u);
    // The first channel is gone before the second starts, but the conversation is not closed. That
    // is why start returns the same generation instead of a new one.
    channel->dispose();
    channel.reset();

    // A new channel (the receiver started again) resumes the same conversation.
    Seen second;
    channel = receiverChannel(second);
    runTask(channel->start());
    EXPECT_EQ(channel->generation(), generation);
    EXPECT_EQ(texts(*channel), QStringList{"Buongiorno"});
    EXPECT_TRUE(second.notifications.empty());
    EXPECT_EQ(second.incoming, 0);
    operatorSends(generation, QStringLiteral("È ancora lì?"));
    runTask(channel->refresh());
    ASSERT_EQ(second.notifications.size(), 1u);
    EXPECT_EQ(second.notifications[0].text, "È ancora lì?");
    channel->dispose();
}

// Heartbeats spare the receiver its own polling. With ticks of 150 ms the test can tell three
// cases apart: nothing new, a higher operator sequence, and a heartbeat that does not carry the
// chat.
TEST_F(DeviceChatBackendTest, HeartbeatsDecideWhenTheReceiverLists)
{
    Seen seen;
    auto channel = receiverChannel(seen, 150ms);
    runTask(channel->start());
    const QString generation = *channel->generation();

    // While heartbeats report the chat and nobody talks, ticks and known sequences list nothing.
    channel->acceptHeartbeat(generation, 0, true);
    // Two tick lengths let a listing that is already under way finish before the count is taken.
    // The next 600 ms cover about four ticks, none of which may list.
    spin(300ms);
    const int idleLists = seen.requests["list"];
    spin(600ms);
    EXPECT_EQ(seen.requests["list"], idleLists);

    // A higher operator sequence lists at once.
    operatorSends(generation, QStringLiteral("Ciao"));
    // Sequence 1 is above the last seen 0, so this heartbeat alone causes a listing; an idle
    // channel's ticks would not fetch the message. The call returns before that listing ends,
    // hence the wait.
    channel->acceptHeartbeat(generation, 1, true);
    ASSERT_TRUE(waitUntil([&] { return channel->messages().size() == 1; }));
    const int hinted = seen.requests["list"];
    EXPECT_GT(hinted, idleLists);
    // The notified message made the conversation active: ticks list for a minute.
    ASSERT_TRUE(waitUntil([&] { return seen.requests["list"] >= hinted + 2; }));

    // A failed heartbeat re-enables the ticks of an idle conversation too.
    Seen idle;
    // A second channel on the same conversation finds the stored message in its first listing. It
    // is baseline and not news, so this channel stays idle while the first one is active. Its
    // separate Seen keeps the two counts apart.
    auto quiet = receiverChannel(idle, 150ms);
    runTask(quiet->start());
    // Sequence 1 is already known to this channel, so the heartbeat asks for no listing.
    quiet->acceptHeartbeat(generation, 1, true);
    spin(500ms);
    const int before = idle.requests["list"];
    quiet->acceptHeartbeat(QString(), 0, false);
    EXPECT_FALSE(quiet->heartbeatCarriesChat());
    // Two further listings are required, so a single one triggered by the failed heartbeat itself
    // would not be enough: the ticks must be listing again.
    ASSERT_TRUE(waitUntil([&] { return idle.requests["list"] >= before + 2; }));
    quiet->dispose();
    channel->dispose();
}

// A conversation closed by someone else shows up as HTTP 410 on the next listing. The channel then
// drops generation and messages but keeps the error, and waits for a heartbeat before it starts
// anew.
TEST_F(DeviceChatBackendTest, ReceiverFollowsAConversationThatWasClosedElsewhere)
{
    Seen seen;
    auto channel = receiverChannel(seen);
    runTask(channel->start());
    const QString old = *channel->generation();
    operatorSends(old, QStringLiteral("Buongiorno"));
    runTask(channel->refresh());
    ASSERT_EQ(channel->messages().size(), 1u);

    // The conversation ends behind the channel's back (another instance of the receiver closed it).
    runTask(receiverRequest()(QStringLiteral("close"), old, std::nullopt));
    // The failure does not come out of refresh as an exception; it is left in error() for the
    // dialog to show.
    runTask(channel->refresh());
    EXPECT_FALSE(channel->generation());
    EXPECT_TRUE(channel->messages().empty());
    ASSERT_TRUE(channel->error());
    EXPECT_TRUE(channel->error()->contains("HTTP 410"));

    // The next heartbeat that reports the chat starts a new conversation.
    channel->acceptHeartbeat(QString(), 0, true);
    // acceptHeartbeat only sets the work going, so the test waits until there is a generation and
    // the old error has been cleared.
    ASSERT_TRUE(waitUntil([&] { return channel->generation().has_value() && !channel->error(); }));
    EXPECT_NE(*channel->generation(), old);
    EXPECT_EQ(seen.generations.back(), *channel->generation());
    // Two entries, the old and the new generation: losing a conversation is not reported through
    // onGenerationChanged.
    EXPECT_EQ(seen.generations.size(), 2u);
    channel->dispose();
}

// The operator has no heartbeats here, so activity alone decides whether its ticks list. The
// second half replaces the conversation under the operator and checks that it finds the new
// generation by itself.
TEST_F(DeviceChatBackendTest, OperatorListsWhileActiveAndFollowsAReplacedConversation)
{
    Seen receiverSeen;
    auto device = receiverChannel(receiverSeen);
    runTask(device->start());
    const QString generation = *device->generation();
    runTask(device->send(QStringLiteral("Prima")));

    // The channel reads this variable through a reference, so moving it ages the last activity
    // without waiting. It is declared before the channel so that it lives longer.
    QDateTime now = QDateTime::currentDateTimeUtc();
    Seen seen;
    auto channel = operatorChannel(seen, generation, [&now] { return now; }, 150ms);
    runTask(channel->start());
    // The operator's first listing of a generation has no baseline: nothing is news.
    EXPECT_EQ(texts(*channel), QStringList{"Prima"});
    EXPECT_TRUE(seen.notifications.empty());
    EXPECT_EQ(channel->lastSeenSequence(), 1);

    // Idle: ticks do not list. A message sent 59 s ago keeps it listing; at 60 s it stops.
    spin(500ms);
    // About three ticks have passed, and the one listing is the one made by start.
    EXPECT_EQ(seen.requests["list"], 1);
    runTask(channel->send(QStringLiteral("Salve, sono il tecnico")));
    // The send happened at 0 s of this clock. At 59 s ticks still list; the step to 60 s below
    // must stop them, so the limit itself is already outside the window.
    now = now.addSecs(59);
    const int afterSend = seen.requests["list"];
    ASSERT_TRUE(waitUntil([&] { return seen.requests["list"] >= afterSend + 2; }));
    now = now.addSecs(1);
    // Lets a listing that began before the clock moved come to its end, so that it is not counted
    // against the idle period.
    spin(300ms);
    const int stopped = seen.requests["list"];
    spin(500ms);
    EXPECT_EQ(seen.requests["list"], stopped);

    runTask(device->send(QStringLiteral("Seconda")));
    // Asked for explicitly because the idle operator's ticks would not fetch the message. The
    // operator's own message is in the conversation too, yet only the receiver's is notified.
    runTask(channel->refresh());
    ASSERT_EQ(seen.notifications.size(), 1u);
    EXPECT_EQ(seen.notifications[0].text, "Seconda");
    EXPECT_EQ(seen.notifications[0].title, "Mac di Anna");

    // The receiver replaced the conversation: the operator moves to the generation the list reports.
    runTask(device->close());
    device->dispose();
    Seen again;
    device = receiverChannel(again);
    runTask(device->start());
    const QString replaced = *device->generation();
    ASSERT_NE(replaced, generation);
    // Ticks list now too (the notification made the conversation active): ask until it has moved.
    ASSERT_TRUE(waitUntil([&] {
        // The returned task is dropped on purpose: a QCoro task starts running when called and
        // goes on without its handle. The loop repeats until the 410 and the lookup through
        // findGeneration have both been handled.
        channel->refresh();
        return channel->generation() == replaced;
    }));
    // Only the replacement appears, since the generation handed over in the options is not
    // announced.
    EXPECT_EQ(seen.generations, std::vector<QString>{replaced});
    // Moving clears the old messages but leaves the 410 in place. It takes a later successful
    // listing of the new generation to clear the error, which the next loop waits for.
    EXPECT_TRUE(channel->messages().empty());
    ASSERT_TRUE(channel->error());
    EXPECT_TRUE(channel->error()->contains("HTTP 410"));
    ASSERT_TRUE(waitUntil([&] {
        channel->refresh();
        return !channel->error();
    }));
    channel->dispose();
    // again is declared after device and so is destroyed before it. Disposing here ends the
    // channel's reports while the Seen they go to still exists.
    device->dispose();
}

// Scripted replies for what the local backend never answers.
class ScriptedChat {
public:
    // Consumed from the front, one for each request whatever its action. They are functions so
    // that a reply is built only when it is asked for.
    std::deque<std::function<Json()>> replies;
    // Counts requests that find the script empty as well, so an unexpected request shows up here.
    int calls = 0;

    DeviceChatChannel::Request request()
    {
        // The arguments are ignored; only the order of requests matters. The lambda holds this, so
        // the script has to outlive the channel using it.
        return [this](QString, std::optional<QString>, std::optional<QString>) -> QCoro::Task<Json> {
            ++calls;
            if (replies.empty()) {
                // An unscripted request fails at once with a StateError instead of leaving the
                // channel waiting.
                throw zembra::StateError(QStringLiteral("nessuna risposta"));
            }
            auto next = std::move(replies.front());
            replies.pop_front();
            co_return next();
        };
    }
};

// Each case runs a start, a good listing with one message and then a refresh with the bad reply.
// The error is recorded, while message and generation stay, unlike with HTTP 410, which drops
// both.
TEST(DeviceChatReplies, MalformedRepliesKeepWhatWasListed)
{
    struct Case {
        const char* name;
        Json reply;
        QString error;
    };
    // The second and third case put a valid element before the bad one. A reply is taken whole or
    // not at all: in the second case, adopting sequence 2 before failing on the 3 would change the
    // listed messages.
    const std::vector<Case> cases = {
        {"messages missing", Json::object(), "Bad state: Risposta chat non valida."},
        {"element not an object", Json{{"messages", Json::array({Json{{"sequence", 2}}, 3})}},
         "Bad state: Risposta chat non valida."},
        {"sequence as text", Json{{"messages", Json::array({Json{{"sequence", 1}}, Json{{"sequence", "2"}}})}},
         "Bad state: Sequenza messaggio chat non valida."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChat script;
        script.replies = {[] { return Json{{"generation", "g1"}}; },
                          [] {
                              return Json{{"messages", Json::array({Json{{"sequence", 1},
                                                                         {"senderRole", "operator"},
                                                                         {"text", "ciao"}}})}};
                          },
                          [reply = c.reply] { return reply; }};
        Seen seen;
        DeviceChatChannel channel(observed(seen, {.deviceId = "d1", .request = script.request()}));
        runTask(channel.start());
        ASSERT_EQ(channel.messages().size(), 1u);
        runTask(channel.refresh());
        EXPECT_EQ(channel.error(), c.error);
        EXPECT_EQ(channel.messages().size(), 1u);
        EXPECT_EQ(channel.generation(), "g1");
        channel.dispose();
    }
}

// An empty generation counts as none. start records the failure and polling stays on, whereas send
// throws to its caller because there is no conversation to put the message in.
TEST(DeviceChatReplies, StartWithoutGenerationAndSendWithoutChat)
{
    ScriptedChat script;
    script.replies = {[] { return Json{{"generation", ""}}; }};
    Seen seen;
    DeviceChatChannel channel(observed(seen, {.deviceId = "d1", .request = script.request()}));
    runTask(channel.start());
    EXPECT_FALSE(channel.generation());
    EXPECT_EQ(channel.error(), "Bad state: Risposta di avvio chat non valida.");
    EXPECT_TRUE(channel.isPolling());
    try {
        runTask(channel.send(QStringLiteral("ciao")));
        ADD_FAILURE() << "sent without a chat";
    } catch (const zembra::StateError& error) {
        EXPECT_EQ(error.message(), "Chat non ancora disponibile.");
    }
    // Only the start request went out: the failed start was not followed by a listing, and send
    // gave up before asking the backend.
    EXPECT_EQ(script.calls, 1);

    // Disposed: nothing more is asked or told.
    int changes = 0;
    // Connected before dispose, so a change notice sent by dispose itself would be counted too.
    QObject::connect(&channel, &DeviceChatChannel::changed, [&changes] { ++changes; });
    channel.dispose();
    channel.openChat();
    channel.acceptHeartbeat(QString(), 0, true);
    runTask(channel.start());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(script.calls, 1);
    EXPECT_FALSE(channel.isPolling());
}

// Holds a listing open while a message is sent. send must return without waiting for that listing,
// and the older listing must not pretend to contain the message.
TEST(DeviceChatReplies, SendWhileAListingRunsReturnsAndTheNextListingShowsIt)
{
    std::vector<Json> stored;
    // Empty means that listings answer at once; when set, they wait until it is completed.
    std::optional<zembra::Completer<void>> gate;
    DeviceChatChannel::Request request = [&](QString action, std::optional<QString>,
                                             std::optional<QString> text) -> QCoro::Task<Json> {
        if (action == "start") {
            co_return Json{{"generation", "g1"}};
        }
        if (action == "send") {
            // Sequences are the position plus one, so the first stored message gets 1.
            stored.push_back({{"sequence", std::int64_t(stored.size()) + 1}, {"senderRole", "device"},
                              {"text", text->toStdString()}});
            co_return Json::object();
        }
        // Taken before the wait: the held listing answers with the state at the time it was asked,
        // here no messages, even though one is stored before the gate opens.
        Json snapshot = Json{{"messages", stored}};
        if (gate) {
            co_await *gate;
        }
        co_return snapshot;
    };
    Seen seen;
    DeviceChatChannel channel(observed(seen, {.deviceId = "d1", .request = request}));
    runTask(channel.start());
    gate.emplace();
    // The task starts running at the call and stops at the gate. The handle is kept while the send
    // below overtakes it.
    auto slow = channel.refresh();
    runTask(channel.send(QStringLiteral("ciao")));
    EXPECT_TRUE(channel.messages().empty());
    gate->complete();
    // Gives the held listing time to resume and finish before the gate is destroyed by reset.
    spin(50ms);
    gate.reset();
    runTask(channel.refresh());
    EXPECT_EQ(texts(channel), QStringList{"ciao"});
    channel.dispose();
}

}  // namespace

// An open dialog redraws on every notice: a listing or a failure that changes nothing tells nobody.
TEST(DeviceChatReplies, ListenersHearOnlyOfChanges)
{
    const Json one = Json{{"sequence", 1}, {"senderRole", "operator"}, {"text", "ciao"}};
    const Json two = Json{{"sequence", 2}, {"senderRole", "device"}, {"text", "salve"}};
    ScriptedChat script;
    // start uses up the first two replies, the generation and the first listing; the other five
    // belong to the steps below, one refresh each.
    script.replies = {
        [] { return Json{{"generation", "g1"}}; },
        [&] { return Json{{"messages", Json::array({one})}}; },
        [&] { return Json{{"messages", Json::array({one})}}; },
        [&] { return Json{{"messages", Json::array({one, two})}}; },
        [] { return Json::object(); },
        [] { return Json::object(); },
        [&] { return Json{{"messages", Json::array({one, two})}}; },
    };
    Seen seen;
    DeviceChatChannel channel(observed(seen, {.deviceId = "d1", .request = script.request()}));
    int changes = 0;
    // Connected before start, which shows that the new generation and its first listing reach
    // listeners as one notice.
    QObject::connect(&channel, &DeviceChatChannel::changed, [&changes] { ++changes; });
    runTask(channel.start());
    EXPECT_EQ(changes, 1) << "the first listing";
    struct Step {
        const char* what;
        int changes;
    };
    // The numbers are running totals. The first malformed reply raises 2 to 3 because an error
    // appears, its repetition adds nothing, and the good listing raises it to 4 although its
    // messages are unchanged, because the error goes away.
    const Step steps[] = {
        {"the same listing", 1},
        {"a new message", 2},
        {"a malformed reply", 3},
        {"the same failure again", 3},
        {"the listing back, the failure gone", 4},
    };
    for (const Step& step : steps) {
        runTask(channel.refresh());
        EXPECT_EQ(changes, step.changes) << step.what;
    }
    EXPECT_EQ(channel.messages().size(), 2u);
    EXPECT_FALSE(channel.error());
    channel.dispose();
}
