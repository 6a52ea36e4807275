/*
 * Drives CloudSignalingChannel against a scripted HTTP server and checks the requests it sends,
 * the events it hands to listeners and the lines it logs. A test queues pull replies, creates a
 * channel and subscribes; the subscription starts the polling, and each pull takes the next queued
 * reply. Tests wait on the pull counter, because a further pull shows that the reply before it has
 * been handled. Pushes are recorded and answered with pushStatus. The retry tests do without the
 * server and use a port on which nobody listens, so that the connection itself is refused.
 */
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "tests/support/fake_link_service.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <QElapsedTimer>
#include <deque>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::CloudSignalingChannel;
using zembra::Json;
using zembra::SessionChatMessage;
using zembra::ZembraCloudApi;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;
using zembra::test::spin;
using zembra::test::waitUntil;

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Filled by position from the arguments of showChatNotification, so the fields must stay in that
// order: text, id, title, payload.
struct Notice {
    QString text;
    QString id;
    QString title;
    QString payload;
};

// Collects the signalling lines of the diagnostic log.
class LogCapture {
public:
    // The sink is global and captures this object, so there can be only one LogCapture at a time.
    // The destructor clears the sink before _lines is gone.
    LogCapture()
    {
        zembra::ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) {
            const QString text = QString::fromUtf8(line).trimmed();
            const qsizetype at = text.indexOf(QStringLiteral("[Zembra][signaling] "));
            if (at >= 0) {
                // 20 is the length of the marker searched for above: 8 for "[Zembra]", 11 for
                // "[signaling]" and 1 for the space. What is kept starts right after it, without
                // whatever precedes the marker.
                _lines.push_back(text.mid(at + 20));
            }
        });
    }
    ~LogCapture() { zembra::ZembraDiagnostics::setSinkForTesting({}); }

    std::vector<QString> lines()
    {
        // Flushes first, so lines logged just before the call are included.
        zembra::ZembraDiagnostics::flush();
        return _lines;
    }

private:
    std::vector<QString> _lines;
};

// A backend of scripted pull replies; pushes succeed unless told otherwise.
class ScriptedSignalingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setScript([this](const ScriptedHttpServer::Request& request) {
            if (request.path == "/zembra_signal_pull") {
                // Counted when the request arrives, before its reply goes out. A channel runs one
                // pull at a time, so pulls >= n + 1 means that reply n has been processed.
                ++pulls;
                // Used when the queue is empty: a successful pull without events, so the polling
                // can go on for as long as a test needs.
                ScriptedHttpServer::Response response{.body = R"({"events":[]})", .delay = pullDelay};
                if (!pullReplies.empty()) {
                    response.status = pullReplies.front().first;
                    response.body = pullReplies.front().second;
                    pullReplies.pop_front();
                }
                return response;
            }
            // Any other path is taken for a push. It is recorded even when pushStatus makes it
            // fail, so attempts can be counted.
            pushes.push_back(zembra::json::parse(request.body));
            return ScriptedHttpServer::Response{.status = pushStatus, .body = R"({"success":true})"};
        });
    }

    std::unique_ptr<CloudSignalingChannel> makeChannel(const QString& role, std::optional<QString> peerName = {})
    {
        // The session id and token are fixed because tests compare whole request bodies with them
        // and search the log for the token.
        return std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = &api,
            .onError = [this](std::exception_ptr error) { errors.push_back(zembra::errorText(error)); },
            .role = role,
            .sessionId = "s1",
            .token = "secret-session-token",
            .peerName = std::move(peerName),
            .showChatNotification = [this](const QString& text, const QString& id, const QString& title,
                                           const QString& payload) { notices.push_back({text, id, title, payload}); },
        });
    }

    // Replies are used once each, in the order queued. They must be queued before the first
    // listener is added, or the first pull may get the empty default reply.
    void queuePull(const char* body, int status = 200) { pullReplies.emplace_back(status, QByteArray(body)); }

    std::vector<Json> pullBodies() const
    {
        std::vector<Json> bodies;
        for (const auto& request : server.requests()) {
            if (request.path == "/zembra_signal_pull") {
                bodies.push_back(zembra::json::parse(request.body));
            }
        }
        return bodies;
    }

    // Declared first and so destroyed last: the log sink stays in place until the server and the
    // api are gone. The api comes after the server because it needs its base URL.
    LogCapture log;
    ScriptedHttpServer server;
    ZembraCloudApi api{{.baseUrl = server.baseUrl()}};
    std::deque<std::pair<int, QByteArray>> pullReplies;
    std::chrono::milliseconds pullDelay{0};
    int pulls = 0;
    int pushStatus = 200;
    std::vector<Json> pushes;
    std::vector<QString> errors;
    std::vector<Notice> notices;
};

}  // namespace

TEST_F(ScriptedSignalingTest, PulledEventsReachTheirStreamsAndMoveTheCursor)
{
    // The events cover a full offer, a candidate, an end of candidates without seq, a description
    // with empty sdp, one without type, and an unknown kind. Their seq values are out of order on
    // purpose.
    queuePull(R"({"events":[
        {"seq": 5, "kind": "sdp", "payload": {"type": "offer", "sdp": "v=0\r\nm=video 9 UDP\r\nm=audio 9 UDP\nm=video 1\r"}},
        {"seq": 3, "kind": "ice", "payload": {"candidate": "candidate:1 1 udp 2122 192.168.1.2 5000 typ host", "sdpMid": "0", "sdpMLineIndex": 0}},
        {"kind": "ice", "payload": {"candidate": "", "sdpMid": null, "sdpMLineIndex": null}},
        {"seq": 4, "kind": "sdp", "payload": {"type": "answer", "sdp": ""}},
        {"seq": 2, "kind": "sdp", "payload": {"sdp": "v=0"}},
        {"seq": 6, "kind": "other", "payload": {}}
    ]})");
    auto channel = makeChannel("operator");
    std::vector<std::pair<QString, QString>> descriptions;
    std::vector<Json> candidates;
    auto descSub = channel->onDescription([&](const QString& sdp, const QString& type) { descriptions.emplace_back(sdp, type); });
    auto candSub = channel->onCandidate([&](const Json& candidate) { candidates.push_back(candidate); });
    // The second pull is sent after the first reply has been worked through, so everything below
    // can be checked without more waiting.
    ASSERT_TRUE(waitUntil([&] { return pulls >= 2; }));

    // Of the three sdp events only the offer has both a type and a non-empty sdp; the other two
    // are skipped without an error.
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].second, QStringLiteral("offer"));
    EXPECT_TRUE(descriptions[0].first.startsWith(QStringLiteral("v=0")));
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], Json::parse(R"({"candidate": "candidate:1 1 udp 2122 192.168.1.2 5000 typ host", "sdpMid": "0", "sdpMLineIndex": 0})"));
    EXPECT_EQ(candidates[1], Json::parse(R"({"candidate": "", "sdpMid": null, "sdpMLineIndex": null})"));
    // The cursor is the highest seq seen, not the last one delivered: from 5, the values 3, 4 and
    // 2 do not move it back, and 6 moves it on although its kind is unknown.
    EXPECT_EQ(channel->pullCursor(), 6);
    const auto bodies = pullBodies();
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(bodies[0].dump(), R"({"sessionId":"s1","role":"operator","token":"secret-session-token","sinceSeq":0})");
    EXPECT_EQ(bodies[1]["sinceSeq"], 6);

    const auto lines = log.lines();
    // Skipped events leave no line, and a missing seq is logged as 0. The offer has video=2
    // because its second video line counts although it follows a bare \n and ends in a bare \r.
    const std::vector<QString> want = {
        "recv SDP role=operator type=offer seq=5 video=2 audio=1 chars=" + QString::number(descriptions[0].first.size()),
        "recv ICE role=operator seq=3 type=host protocol=udp",
        "recv ICE role=operator seq=0 end-of-candidates",
    };
    EXPECT_EQ(lines, want);
    for (const auto& line : lines) {
        EXPECT_FALSE(line.contains("secret-session-token"));
    }
}

TEST_F(ScriptedSignalingTest, SendsDescriptionsAndCandidatesAsSignals)
{
    auto channel = makeChannel("device");
    runTask(channel->sendDescription("answer", "v=0\nm=video 9\n"));
    runTask(channel->sendCandidate(Json::parse(R"({"candidate":"candidate:2 1 tcp 1 10.0.0.1 9 typ srflx raddr 0.0.0.0","sdpMid":"0","sdpMLineIndex":0})")));
    runTask(channel->sendCandidate(Json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})")));
    // The fixture's script fills pushes in the order of arrival, and each runTask waits for its
    // push, so the indexes follow the calls above.
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[0].dump(),
              R"({"sessionId":"s1","role":"device","token":"secret-session-token","kind":"sdp","payload":{"type":"answer","sdp":"v=0\nm=video 9\n"}})");
    EXPECT_EQ(pushes[1]["kind"], "ice");
    EXPECT_EQ(pushes[1]["payload"]["sdpMid"], "0");
    EXPECT_EQ(pushes[2]["payload"]["candidate"], "");
    EXPECT_EQ(pulls, 0) << "sending alone starts no polling";
    // chars counts line ends too: 3 + 1 for "v=0\n" and 9 + 1 for "m=video 9\n" make 14.
    EXPECT_EQ(log.lines(), (std::vector<QString>{
                               "send SDP role=device type=answer video=1 audio=0 chars=14",
                               "send ICE role=device type=srflx protocol=tcp",
                               "send ICE role=device end-of-candidates",
                           }));
}

TEST(SignalTraceSummary, CandidateAndSdpSummaries)
{
    // The protocol is the third field and the type is the word after "typ". Five fields are too
    // few, so even a present "udp" gives unknown. A trailing "typ" without a word after it loses
    // only the type. Runs of spaces and tabs count as one separator, so "a  b\tc" has c in third
    // place.
    const std::pair<const char*, const char*> candidates[] = {
        {R"({"candidate":"candidate:1 1 udp 2122 1.2.3.4 5000 typ relay raddr 1 rport 2"})", "type=relay protocol=udp"},
        {R"({"candidate":"candidate:1 1 udp 2122 1.2.3.4"})", "type=unknown protocol=unknown"},
        {R"({"candidate":"a b TCP d e f typ"})", "type=unknown protocol=TCP"},
        {R"({"candidate":"a  b\tc d e f typ host"})", "type=host protocol=c"},
        {R"({})", "end-of-candidates"},
        {R"({"candidate":null})", "end-of-candidates"},
    };
    for (const auto& [payload, want] : candidates) {
        EXPECT_EQ(zembra::iceCandidateTraceSummary(Json::parse(payload)), QString::fromUtf8(want)) << payload;
    }
    EXPECT_EQ(zembra::sdpTraceSummary(""), QStringLiteral("video=0 audio=0 chars=0"));
    // A bare \r, \r\n and \n each end a line. "m=videox" is not counted as video because the word
    // goes on. The length is 10 + 11 + 10 + 8 = 39.
    EXPECT_EQ(zembra::sdpTraceSummary("m=video 1\rm=video 2\r\nm=audio 3\nm=videox"), QStringLiteral("video=2 audio=1 chars=39"));
}

TEST_F(ScriptedSignalingTest, ChatFromTheOtherSideIsAddedOnceAndNotified)
{
    // Two of the six are accepted: the first and the last. The others are a repeated id, a message
    // with the channel's own role, an empty text and an empty id.
    queuePull(R"({"events":[
        {"seq": 1, "kind": "chat", "payload": {"id": "operator_1_0", "senderRole": "operator", "text": "Ciao", "createdAtMs": 1700000000123.7}},
        {"seq": 2, "kind": "chat", "payload": {"id": "operator_1_0", "senderRole": "operator", "text": "Ciao"}},
        {"seq": 3, "kind": "chat", "payload": {"id": "device_1_0", "senderRole": "device", "text": "mio"}},
        {"seq": 4, "kind": "chat", "payload": {"id": "operator_2_1", "senderRole": "operator", "text": ""}},
        {"seq": 5, "kind": "chat", "payload": {"id": "", "senderRole": "operator", "text": "senza id"}},
        {"seq": 6, "kind": "chat", "payload": {"id": "operator_3_0", "senderRole": "operator", "text": "fuori scala", "createdAtMs": 1e300}}
    ]})");
    // The same id again in a later reply: known ids are remembered from one pull to the next. Its
    // seq equals the cursor, which therefore stays at 6.
    queuePull(R"({"events":[{"seq": 6, "kind": "chat", "payload": {"id": "operator_1_0", "senderRole": "operator", "text": "Ciao"}}]})");
    auto channel = makeChannel("device");
    std::vector<SessionChatMessage> seen;
    auto sub = channel->onChatMessage([&](const SessionChatMessage& message) { seen.push_back(message); });
    ASSERT_TRUE(waitUntil([&] { return pulls >= 3; }));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, QStringLiteral("operator_1_0"));
    EXPECT_EQ(seen[0].text, QStringLiteral("Ciao"));
    // The fraction is cut off, not rounded: 1700000000123.7 gives 1700000000123.
    EXPECT_EQ(seen[0].createdAt.toMSecsSinceEpoch(), 1700000000123);
    // 1e300 does not fit a millisecond timestamp. The message is kept all the same, with its time
    // set to 0.
    EXPECT_EQ(seen[1].createdAt.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(channel->chatMessages().size(), 2u);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].text, QStringLiteral("Ciao"));
    EXPECT_EQ(notices[0].title, QStringLiteral("Tecnico"));
    // The notification id is built from the session id and the message id, so two messages of one
    // session get different ids.
    EXPECT_EQ(notices[0].id, zembra::chatNotificationId("session", QStringLiteral("s1"), "operator_1_0"));
    EXPECT_EQ(notices[0].payload, zembra::ZembraWindowsNotifications::chatNotificationPayload("s1", "session"));
    EXPECT_EQ(channel->pullCursor(), 6);
}

TEST_F(ScriptedSignalingTest, ThrowingListenerDoesNotStopPolling)
{
    queuePull(R"({"events":[{"seq": 1, "kind": "ice", "payload": {"candidate": ""}}]})");
    auto channel = makeChannel("device");
    // The exception leaves the listener while the reply is being handled. Two more pulls after it
    // show that the polling timer survived.
    auto sub = channel->onCandidate([](const Json&) { throw std::runtime_error("listener bug"); });
    ASSERT_TRUE(waitUntil([&] { return pulls >= 3; }, 5s));
}

TEST_F(ScriptedSignalingTest, NotificationTitleFollowsSenderNameThenRole)
{
    struct Case {
        const char* ownRole;
        std::optional<QString> peerName;
        const char* senderName;
        const char* wantTitle;
    };
    // A sender name in the message wins. Without one, an operator uses its peer name and, if that
    // is missing too, "Utente". The other roles always fall back to "Tecnico", even when a peer
    // name is set, as the "host" case shows.
    const Case cases[] = {
        {"operator", QStringLiteral("Mac di Anna"), "", "Mac di Anna"},
        {"operator", std::nullopt, "", "Utente"},
        {"operator", QStringLiteral("Mac di Anna"), "Anna", "Anna"},
        {"device", std::nullopt, "", "Tecnico"},
        {"host", QStringLiteral("ignorato"), "", "Tecnico"},
        {"device", std::nullopt, "Marco", "Marco"},
    };
    for (const auto& c : cases) {
        // Emptied so that the wait below sees this case's notice and not the one before.
        notices.clear();
        // The sender must have the other role, since a message with the channel's own role is
        // dropped.
        const QString other = QString::fromUtf8(c.ownRole) == "operator" ? "device" : "operator";
        // Every case can reuse the id "m1" because known ids belong to a channel and each case
        // makes a new one.
        Json event = Json::parse(R"({"seq": 1, "kind": "chat", "payload": {"id": "m1", "text": "ciao"}})");
        event["payload"]["senderRole"] = other.toStdString();
        if (*c.senderName) {
            event["payload"]["senderName"] = c.senderName;
        }
        Json reply = Json::object();
        reply["events"] = Json::array({event});
        pullReplies.emplace_back(200, QByteArray::fromStdString(reply.dump()));
        auto channel = makeChannel(c.ownRole, c.peerName);
        auto sub = channel->onChatMessage([](const SessionChatMessage&) {});
        ASSERT_TRUE(waitUntil([&] { return !notices.empty(); })) << c.ownRole;
        EXPECT_EQ(notices[0].title, QString::fromUtf8(c.wantTitle)) << c.ownRole << " " << c.senderName;
        // Stops this channel's polling before the next case queues a reply that it could otherwise
        // take.
        runTask(channel->dispose());
    }
}

TEST_F(ScriptedSignalingTest, SendChatMessageChecksTheTextAndAddsItAfterThePush)
{
    auto channel = makeChannel("operator", QStringLiteral("Mac di Anna"));
    std::vector<SessionChatMessage> seen;
    auto sub = channel->onChatMessage([&](const SessionChatMessage& message) { seen.push_back(message); });

    // Empty, only white space, and one character over the limit of 2000. All three must be refused
    // before anything is sent, so pushes stays empty.
    for (const QString& bad : {QString(), QStringLiteral("   \n\t"), QString(2001, QLatin1Char('x'))}) {
        try {
            runTask(channel->sendChatMessage(bad));
            ADD_FAILURE() << "accepted " << bad.size();
        } catch (const zembra::ArgumentError& error) {
            EXPECT_EQ(error.name(), QStringLiteral("text"));
            EXPECT_EQ(error.message(), QStringLiteral("Messaggio vuoto o troppo lungo."));
        }
    }
    EXPECT_TRUE(pushes.empty());

    // Exactly at the limit once trimmed: 2004 characters with the spaces around it, 2000 without.
    // The length is therefore checked after trimming.
    runTask(channel->sendChatMessage("  " + QString(2000, QLatin1Char('y')) + "  "));
    runTask(channel->sendChatMessage(" Buongiorno "));
    ASSERT_EQ(pushes.size(), 2u);
    const Json& payload = pushes[1]["payload"];
    EXPECT_EQ(pushes[1]["kind"], "chat");
    EXPECT_EQ(payload["senderRole"], "operator");
    EXPECT_EQ(payload["text"], "Buongiorno");
    EXPECT_TRUE(payload["createdAtMs"].is_number_integer());
    const QString id = QString::fromStdString(payload["id"].get<std::string>());
    // The id starts with the role and ends with a running number from 0. This is the second
    // message sent, hence _1; the three refused texts used up no number.
    EXPECT_TRUE(id.startsWith(QStringLiteral("operator_")) && id.endsWith(QStringLiteral("_1"))) << id.toStdString();
    // These four keys in this order, and no senderName, although the channel has a peer name: that
    // is the name of the other side.
    EXPECT_EQ(std::vector<std::string>({"id", "senderRole", "text", "createdAtMs"}),
              [&] { std::vector<std::string> keys; for (const auto& [k, v] : payload.items()) keys.push_back(k); return keys; }());

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].id, id);
    EXPECT_EQ(seen[1].text, QStringLiteral("Buongiorno"));
    EXPECT_TRUE(seen[1].senderName.isEmpty());
    EXPECT_TRUE(notices.empty()) << "own messages raise no notification";

    // The message is added to the list only after its push has succeeded, so a failed one leaves
    // the count at 2.
    pushStatus = 500;
    EXPECT_THROW(runTask(channel->sendChatMessage("persa")), zembra::HttpError);
    EXPECT_EQ(channel->chatMessages().size(), 2u);
}

TEST(CloudSignalingChannel, RefusedPushIsRetriedThreeTimesThenFails)
{
    // With no listener on the port the connection is refused at once, so the time measured is
    // nearly all waiting between attempts.
    const quint16 port = zembra::test::unusedLoopbackPort();
    LogCapture log;
    ZembraCloudApi api({.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port)});
    CloudSignalingChannel channel({.api = &api, .role = "device", .sessionId = "s1", .token = "t"});
    QElapsedTimer clock;
    clock.start();
    try {
        runTask(channel.sendDescription("offer", "v=0"));
        FAIL() << "no error";
    } catch (const zembra::HttpConnectionError& error) {
        EXPECT_TRUE(error.connectionRefused());
    }
    // 300 + 600 + 1000 ms of waiting; Qt timers may fire a few percent early.
    EXPECT_GE(clock.elapsed(), 1800);
    // Together with the lower bound this rules out a fourth wait of any length that would take the
    // total past 5 s.
    EXPECT_LT(clock.elapsed(), 5000);
    // Each line is logged before its wait. Three retries follow the first attempt, so four pushes
    // are tried before the error is passed on.
    EXPECT_EQ(log.lines(), (std::vector<QString>{
                               "send SDP role=device type=offer video=0 audio=0 chars=3",
                               "retry signal push role=device kind=sdp attempt=1 delayMs=300",
                               "retry signal push role=device kind=sdp attempt=2 delayMs=600",
                               "retry signal push role=device kind=sdp attempt=3 delayMs=1000",
                           }));
}

TEST(CloudSignalingChannel, AChannelGoneDuringARetryWaitStopsRetrying)
{
    const quint16 port = zembra::test::unusedLoopbackPort();
    LogCapture log;
    // The log also holds the "send SDP" line, so only the retry lines are picked out.
    const auto retries = [&log] {
        std::vector<QString> lines;
        for (const QString& line : log.lines()) {
            if (line.startsWith("retry")) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    auto api = std::make_unique<ZembraCloudApi>(zembra::ZembraCloudApiOptions{.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port)});
    auto channel = std::make_unique<CloudSignalingChannel>(
        CloudSignalingChannel::Options{.api = api.get(), .role = "device", .sessionId = "s1", .token = "t"});
    // A QCoro task starts running when it is called, so the push is under way before anything
    // awaits it. It is held here so that it can be awaited after its channel is gone.
    QCoro::Task<void> push = channel->sendDescription("offer", "v=0");
    // The first retry line is written just before the 300 ms wait, so the channel is destroyed
    // during that wait.
    ASSERT_TRUE(waitUntil([&] { return !retries().empty(); }));
    // The api goes with the channel that lent it; the wait must not end in a call into it.
    runTask(channel->dispose());
    channel.reset();
    api.reset();
    try {
        // The task still has to finish, and it ends with the refusal of its first attempt rather
        // than hanging or sending again.
        runTask(std::move(push));
        FAIL() << "no error";
    } catch (const zembra::HttpConnectionError& error) {
        EXPECT_TRUE(error.connectionRefused());
    }
    // One line only: the second attempt was never made, or its refusal would have logged
    // attempt=2.
    EXPECT_EQ(retries(), (std::vector<QString>{"retry signal push role=device kind=sdp attempt=1 delayMs=300"}));
}

TEST_F(ScriptedSignalingTest, StatusErrorsAreNotRetried)
{
    pushStatus = 500;
    auto channel = makeChannel("device");
    // The server did answer, with status 500. Only a refused connection is tried again, so one
    // push is recorded and the error is thrown at once.
    EXPECT_THROW(runTask(channel->sendCandidate(Json::parse(R"({"candidate":""})"))), zembra::HttpError);
    EXPECT_EQ(pushes.size(), 1u);
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.startsWith("retry")) << line.toStdString();
    }
}

TEST_F(ScriptedSignalingTest, RepeatedPullFailureIsReportedOnce)
{
    // The first 401 is reported and the next two are the same failure. The successful pull resets
    // this, so the fourth 401 is reported again, and the 500 is reported because its text differs:
    // three reports from five failures.
    queuePull(R"({"error":"session_expired"})", 401);
    queuePull(R"({"error":"session_expired"})", 401);
    queuePull(R"({"error":"session_expired"})", 401);
    queuePull(R"({"events":[]})");
    queuePull(R"({"error":"session_expired"})", 401);
    queuePull(R"({"error":"other"})", 500);
    auto channel = makeChannel("device");
    auto sub = channel->onCandidate([](const Json&) {});
    // The seventh pull shows that the sixth reply, the 500, has been handled. At 900 ms a tick
    // that takes about 5.4 s, well within the limit.
    ASSERT_TRUE(waitUntil([&] { return pulls >= 7; }, 15s));
    EXPECT_EQ(errors, (std::vector<QString>{"HTTP 401: session_expired", "HTTP 401: session_expired", "HTTP 500: other"}));
    std::vector<QString> failedLines;
    for (const auto& line : log.lines()) {
        if (line.startsWith("poll failed")) {
            failedLines.push_back(line);
        }
    }
    EXPECT_EQ(failedLines, (std::vector<QString>{"poll failed role=device error=HTTP 401: session_expired",
                                                 "poll failed role=device error=HTTP 401: session_expired",
                                                 "poll failed role=device error=HTTP 500: other"}));
}

TEST_F(ScriptedSignalingTest, FirstListenerStartsOnePollingTimer)
{
    auto channel = makeChannel("device");
    spin(300ms);
    EXPECT_EQ(pulls, 0) << "the constructor sends nothing";
    QElapsedTimer clock;
    clock.start();
    // This first listener starts the polling. The two after it, one of them on another stream,
    // must join the same timer.
    auto first = channel->onChatMessage([](const SessionChatMessage&) {});
    auto second = channel->onChatMessage([](const SessionChatMessage&) {});
    auto third = channel->onDescription([](const QString&, const QString&) {});
    spin(2000ms);
    // One at once, then one per 900 ms tick: 3 in two seconds; a second timer would double that.
    EXPECT_GE(pulls, 2);
    EXPECT_LE(pulls, 4);
}

TEST_F(ScriptedSignalingTest, SlowPullsNeverOverlap)
{
    // Longer than the 900 ms tick, so the tick falls while the first pull is still waiting for its
    // reply and must not start another.
    pullDelay = 1500ms;
    auto channel = makeChannel("device");
    auto sub = channel->onCandidate([](const Json&) {});
    spin(3500ms);
    // Pulls at 0 s and about 2.7 s (the first tick after the first ended); overlapping pulls would be 4.
    EXPECT_EQ(pulls, 2);
}

TEST_F(ScriptedSignalingTest, DisposeDuringAPullDropsItsReply)
{
    // Long enough for dispose() to fall between the arrival of the pull at the server and its
    // reply.
    pullDelay = 400ms;
    queuePull(R"({"events":[{"seq": 9, "kind": "ice", "payload": {"candidate": ""}}]})");
    auto channel = makeChannel("device");
    int candidates = 0;
    int ended = 0;
    auto candSub = channel->onCandidate([&](const Json&) { ++candidates; }, [&] { ++ended; });
    auto descSub = channel->onDescription([](const QString&, const QString&) {}, [&] { ++ended; });
    auto chatSub = channel->onChatMessage([](const SessionChatMessage&) {}, [&] { ++ended; });
    ASSERT_TRUE(waitUntil([&] { return pulls == 1; }));
    runTask(channel->dispose());
    // dispose() calls onDone once on each of the three streams, and has done so by the time its
    // task ends.
    EXPECT_EQ(ended, 3);
    // Covers the late reply and two further ticks. The candidate in that reply is not delivered,
    // its seq 9 does not move the cursor, and no new pull is sent.
    spin(2000ms);
    EXPECT_EQ(candidates, 0);
    EXPECT_EQ(channel->pullCursor(), 0);
    EXPECT_EQ(pulls, 1);
    EXPECT_TRUE(errors.empty());
    // A second dispose() is allowed and does not call onDone again.
    runTask(channel->dispose());
    EXPECT_EQ(ended, 3);
    runTask(channel->sendCandidate(Json::parse(R"({"candidate":""})")));
    EXPECT_EQ(pushes.size(), 1u) << "pushes are not blocked by disposal";
}

TEST_F(ScriptedSignalingTest, ChannelDestroyedDuringAPullIsSafe)
{
    pullDelay = 300ms;
    queuePull(R"({"events":[{"seq": 9, "kind": "ice", "payload": {"candidate": ""}}]})");
    auto channel = makeChannel("device");
    // The subscription outlives the channel here, since the channel is reset below while sub is
    // still in scope.
    auto sub = channel->onCandidate([](const Json&) { ADD_FAILURE() << "delivered after destruction"; });
    ASSERT_TRUE(waitUntil([&] { return pulls == 1; }));
    channel.reset();
    // Runs the event loop well past the 300 ms delay, so the reply comes in after the channel is
    // gone and would reach the listener if it were still delivered.
    spin(800ms);
}
