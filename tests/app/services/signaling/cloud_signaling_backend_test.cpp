/*
 * Runs two CloudSignalingChannel objects, one per role, against a real backend process and checks
 * what each side hears of the other. Both channels poll, so a test pushes on one side and waits
 * until the Received of the other side has filled. Checks that something does not arrive, or does
 * not arrive twice, spin for longer than a polling interval before they look. SetUp opens the
 * session first because both channels need its id and tokens, then subscribes the listeners, which
 * starts the polling.
 */
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "platform/errors/errors.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::CloudSignalingChannel;
using zembra::Json;
using zembra::SessionChatMessage;
using zembra::ZembraCloudApi;
using zembra::test::BackendProcess;
using zembra::test::LiveSession;
using zembra::test::runTask;
using zembra::test::waitUntil;

namespace {

// What one side heard, in order of arrival. Descriptions are stored as (sdp, type), the order in
// which the listener gets them; sendDescription takes the type first.
struct Received {
    std::vector<std::pair<QString, QString>> descriptions;
    std::vector<Json> candidates;
    std::vector<SessionChatMessage> chat;
    std::vector<QString> titles;
    std::vector<QString> errors;
};

// A device and an operator channel on one live session of the local backend.
class LiveSignalingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = BackendProcess::start();
        api = std::make_unique<ZembraCloudApi>(zembra::ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
        session = runTask(zembra::test::openLiveSession(*backend));
        // The device gets no peer name and the operator does, so the chat test can tell a title
        // taken from the peer name from one chosen by role.
        device = makeChannel("device", session.hostToken, std::nullopt, deviceSeen);
        operatorSide = makeChannel("operator", session.operatorToken, QStringLiteral("Mac di prova"), operatorSeen);
        listen(*device, deviceSeen, deviceSubs);
        listen(*operatorSide, operatorSeen, operatorSubs);
    }

    void TearDown() override
    {
        // Polling ends here, while the backend is still running, so shutting the backend down adds
        // no pull errors.
        runTask(device->dispose());
        runTask(operatorSide->dispose());
    }

    std::unique_ptr<CloudSignalingChannel> makeChannel(const QString& role, const QString& token,
                                                       std::optional<QString> peerName, Received& seen)
    {
        // The callbacks hold a reference to seen, so it has to outlive the channel. The fixture
        // ensures this by declaring both Received members before the channels.
        return std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = api.get(),
            .onError = [&seen](std::exception_ptr error) { seen.errors.push_back(zembra::errorText(error)); },
            .role = role,
            .sessionId = session.sessionId,
            .token = token,
            .peerName = std::move(peerName),
            .showChatNotification = [&seen](const QString&, const QString&, const QString& title,
                                            const QString&) { seen.titles.push_back(title); },
        });
    }

    static void listen(CloudSignalingChannel& channel, Received& seen, std::vector<zembra::EventSubscription>& subs)
    {
        // The first subscription starts the polling. The returned subscriptions are kept in subs
        // for the whole test.
        subs.push_back(channel.onDescription(
            [&seen](const QString& sdp, const QString& type) { seen.descriptions.emplace_back(sdp, type); }));
        subs.push_back(channel.onCandidate([&seen](const Json& candidate) { seen.candidates.push_back(candidate); }));
        subs.push_back(channel.onChatMessage([&seen](const SessionChatMessage& m) { seen.chat.push_back(m); }));
    }

    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<ZembraCloudApi> api;
    LiveSession session;
    Received deviceSeen;
    Received operatorSeen;
    std::vector<zembra::EventSubscription> deviceSubs;
    std::vector<zembra::EventSubscription> operatorSubs;
    std::unique_ptr<CloudSignalingChannel> device;
    std::unique_ptr<CloudSignalingChannel> operatorSide;
};

}  // namespace

TEST_F(LiveSignalingTest, DescriptionsAndCandidatesReachTheOtherSide)
{
    const QString offer = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n");
    runTask(device->sendDescription("offer", offer));
    runTask(device->sendCandidate(Json::parse(
        R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0","sdpMid":"0","sdpMLineIndex":0})")));
    // An empty candidate string marks the end of the candidates. It must arrive like the others,
    // with its null fields, and not be dropped as empty.
    runTask(device->sendCandidate(Json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})")));
    ASSERT_TRUE(waitUntil([&] { return operatorSeen.candidates.size() == 2; }));
    // Needs no wait of its own: the offer was pushed before both candidates and each push was
    // finished before the next, so it has arrived once they have.
    ASSERT_EQ(operatorSeen.descriptions.size(), 1u);
    EXPECT_EQ(operatorSeen.descriptions[0], std::make_pair(offer, QStringLiteral("offer")));
    EXPECT_EQ(operatorSeen.candidates[0]["sdpMid"], "0");
    EXPECT_EQ(operatorSeen.candidates[1]["candidate"], "");

    runTask(operatorSide->sendDescription("answer", "v=0\r\n"));
    ASSERT_TRUE(waitUntil([&] { return deviceSeen.descriptions.size() == 1; }));
    EXPECT_EQ(deviceSeen.descriptions[0].second, QStringLiteral("answer"));
    // Nobody hears their own signals.
    EXPECT_TRUE(deviceSeen.candidates.empty());
    // Longer than one 900 ms polling interval, so the operator pulls again. Its count staying at 1
    // shows that the offer is not delivered twice and that its own answer does not come back.
    zembra::test::spin(1000ms);
    EXPECT_EQ(operatorSeen.descriptions.size(), 1u);
    EXPECT_TRUE(deviceSeen.errors.empty());
    EXPECT_TRUE(operatorSeen.errors.empty());
}

TEST_F(LiveSignalingTest, SessionChatArrivesOnceWithItsTitle)
{
    runTask(operatorSide->sendChatMessage("Buongiorno, sono il tecnico"));
    ASSERT_TRUE(waitUntil([&] { return deviceSeen.chat.size() == 1; }));
    EXPECT_EQ(deviceSeen.chat[0].senderRole, QStringLiteral("operator"));
    EXPECT_EQ(deviceSeen.chat[0].text, QStringLiteral("Buongiorno, sono il tecnico"));
    // The id is made by the sender and travels with the message, so both sides know the message by
    // the same id. Duplicates are recognised by it.
    EXPECT_EQ(deviceSeen.chat[0].id, operatorSide->chatMessages()[0].id);
    // With no sender name in the message and no peer name on the channel, the title falls back to
    // the word for the operator's role.
    EXPECT_EQ(deviceSeen.titles, std::vector<QString>{QStringLiteral("Tecnico")});
    EXPECT_EQ(operatorSeen.chat.size(), 1u) << "own message added once, when sent";
    EXPECT_TRUE(operatorSeen.titles.empty());

    // The same message id delivered again is dropped.
    Json again = Json::object();
    again["id"] = operatorSide->chatMessages()[0].id.toStdString();
    again["senderRole"] = "operator";
    again["text"] = "Buongiorno, sono il tecnico";
    again["createdAtMs"] = 1;
    // Pushed through the api because sendChatMessage would give the message a new id, and then it
    // would not count as a duplicate.
    runTask(api->signalPush("chat", again, "operator", session.sessionId, session.operatorToken));

    runTask(device->sendChatMessage("Salve"));
    // Two for the operator: its own message, added when sent, and this reply.
    ASSERT_TRUE(waitUntil([&] { return operatorSeen.chat.size() == 2; }));
    EXPECT_EQ(operatorSeen.titles, std::vector<QString>{QStringLiteral("Mac di prova")});
    zembra::test::spin(1000ms);
    // The device also has two, the greeting and its own reply. The repeated greeting would have
    // made a third, and a second title as well.
    EXPECT_EQ(deviceSeen.chat.size(), 2u);
    EXPECT_EQ(device->chatMessages().size(), 2u);
    EXPECT_EQ(deviceSeen.titles.size(), 1u);
}

TEST_F(LiveSignalingTest, ReleasedSessionReportsItsPullFailureOnce)
{
    // The operator releases the session, yet both sides must notice: each learns of the end from
    // its own next pull.
    runTask(api->releaseSession("operator", session.sessionId, session.operatorToken));
    ASSERT_TRUE(waitUntil([&] { return !deviceSeen.errors.empty(); }));
    // Leaves time for about two more failing pulls on each side, which must not be reported again.
    // It also gives the operator's first failure time to arrive, since the wait above looks at the
    // device only.
    zembra::test::spin(2000ms);
    EXPECT_EQ(deviceSeen.errors, std::vector<QString>{QStringLiteral("HTTP 410: session_ended")});
    EXPECT_EQ(operatorSeen.errors, std::vector<QString>{QStringLiteral("HTTP 410: session_ended")});
}
