/*
 * Runs the cloud API client against a real backend process, so that requests, replies and error
 * codes are checked from end to end. SetUp starts a backend with TURN settings for each test,
 * points the client at it and opens a live session holding a host token and an operator token. The
 * tests then act as both sides of that session: the "device" role goes with the host token and the
 * "operator" role with the operator token. Calls expected to fail go through failureOf, which
 * hands back the HttpError for inspection.
 */
#include "app/services/cloud/zembra_cloud_api.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using zembra::HttpError;
using zembra::Json;
using zembra::ZembraCloudApi;
using zembra::test::BackendConfig;
using zembra::test::BackendProcess;
using zembra::test::LiveSession;
using zembra::test::runTask;

namespace {

class CloudApiBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BackendConfig config = BackendConfig::standard();
        config.turn = zembra::test::BackendTurn{.urls = {QStringLiteral("turn:127.0.0.1:3478?transport=udp")},
                                                .secret = QStringLiteral("turn-secret-for-tests"),
                                                .ttlSeconds = 600};
        // The order matters: the client needs the address of the started backend, and the session
        // is opened on that same backend. The added slash also exercises the client's removal of a
        // trailing one.
        backend = BackendProcess::start(config);
        api = std::make_unique<ZembraCloudApi>(zembra::ZembraCloudApiOptions{.baseUrl = backend->baseUrl() + "/"});
        session = runTask(zembra::test::openLiveSession(*backend));
    }

    // The failure of `task`, which must be an HttpError.
    template <typename T>
    HttpError failureOf(QCoro::Task<T> task)
    {
        // Only HttpError is caught; an exception of another type leaves this helper and fails the
        // test by itself.
        try {
            runTask(std::move(task));
        } catch (const HttpError& error) {
            return error;
        }
        ADD_FAILURE() << "no HTTP failure";
        // ASSERT macros can't be used in a function that returns a value, so the failure is
        // recorded and a placeholder with status 0 is returned, which matches none of the expected
        // statuses.
        return HttpError(0, {}, {});
    }

    // Members are destroyed in reverse order, so the client goes away before the backend it talks
    // to.
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<ZembraCloudApi> api;
    LiveSession session;
};

}  // namespace

TEST_F(CloudApiBackendTest, SignalsTravelBetweenTheTwoSidesInOrder)
{
    runTask(api->signalPush("sdp", Json::parse(R"({"type":"offer","sdp":"v=0\r\n"})"), "device", session.sessionId,
                            session.hostToken));
    runTask(api->signalPush("ice", Json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})"), "device",
                            session.sessionId, session.hostToken));
    runTask(api->signalPush("sdp", Json::parse(R"({"type":"answer","sdp":"v=0\r\n"})"), "operator",
                            session.sessionId, session.operatorToken));

    // A pull returns what the other side pushed: of the three signals, the operator gets the
    // device's two and the device gets the operator's one. Starting from 0 asks for the whole
    // backlog.
    const auto operatorSide = runTask(api->signalPull("operator", session.sessionId, 0, session.operatorToken));
    ASSERT_EQ(operatorSide.events.size(), 2u);
    EXPECT_EQ(operatorSide.events[0].kind, QStringLiteral("sdp"));
    EXPECT_EQ(operatorSide.events[0].payload["type"], "offer");
    EXPECT_EQ(operatorSide.events[1].kind, QStringLiteral("ice"));
    EXPECT_EQ(operatorSide.events[1].payload, Json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})"));
    EXPECT_LT(operatorSide.events[0].seq, operatorSide.events[1].seq);

    // The starting sequence is exclusive. Passing that of the last event received yields nothing,
    // so a poller can hand back its last value without seeing an event twice.
    const auto later =
        runTask(api->signalPull("operator", session.sessionId, operatorSide.events[1].seq, session.operatorToken));
    EXPECT_TRUE(later.events.empty());

    const auto deviceSide = runTask(api->signalPull("device", session.sessionId, 0, session.hostToken));
    ASSERT_EQ(deviceSide.events.size(), 1u);
    EXPECT_EQ(deviceSide.events[0].payload["type"], "answer");
}

TEST_F(CloudApiBackendTest, TurnCredentialsComeAsIceServerObjects)
{
    const auto servers = runTask(api->sessionTurnIceServers("device", session.sessionId, session.hostToken));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["urls"], Json::array({"turn:127.0.0.1:3478?transport=udp"}));
    EXPECT_TRUE(servers[0]["username"].is_string());
    EXPECT_TRUE(servers[0]["credential"].is_string());
    EXPECT_EQ(runTask(api->sessionTurnIceServers("operator", session.sessionId, session.operatorToken)).size(), 1u);
}

TEST_F(CloudApiBackendTest, WrongOrEndedSessionCredentialsFailWithTheirStatus)
{
    // The operator token is real but belongs to the other role, so the backend answers 401, not
    // 410 as for an ended session.
    const HttpError wrongToken = failureOf(api->signalPull("device", session.sessionId, 0, session.operatorToken));
    EXPECT_EQ(wrongToken.status(), 401);
    EXPECT_EQ(wrongToken.code(), QStringLiteral("invalid_session_token"));
    EXPECT_EQ(wrongToken.text(), QStringLiteral("HTTP 401: invalid_session_token"));

    runTask(api->releaseSession("operator", session.sessionId, session.operatorToken));
    // Releasing twice must succeed: runTask would throw here if the backend rejected the second
    // release.
    runTask(api->releaseSession("operator", session.sessionId, session.operatorToken));
    const HttpError ended = failureOf(api->signalPush("chat", Json::object(), "device", session.sessionId, session.hostToken));
    EXPECT_EQ(ended.status(), 410);
    EXPECT_EQ(ended.code(), QStringLiteral("session_ended"));
    // Error texts may end up in logs, so neither token may appear in them.
    for (const HttpError& error : {wrongToken, ended}) {
        EXPECT_FALSE(error.text().contains(session.hostToken));
        EXPECT_FALSE(error.text().contains(session.operatorToken));
    }
}

TEST_F(CloudApiBackendTest, PlainHostHeartbeatIsAnsweredWithoutAssignment)
{
    // The empty third argument is the host token, which the client then leaves out of the request.
    const auto reply = runTask(api->hostHeartbeat("Mac senza registrazione", "host-1", ""));
    EXPECT_EQ(reply.hostId, QStringLiteral("host-1"));
    EXPECT_EQ(reply.displayName, QStringLiteral("Mac senza registrazione"));
    EXPECT_FALSE(reply.hasAssignedSession());
    EXPECT_FALSE(reply.shutdownRequested);
    EXPECT_FALSE(reply.chatHeartbeatSupported);
}
