#include "app/services/cloud/zembra_cloud_api.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::HostHeartbeatResponse;
using zembra::HttpError;
using zembra::Json;
using zembra::OnlineHost;
using zembra::PullSignalsResponse;
using zembra::ZembraCloudApi;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

// The lambda captures copies, so the script stays valid after this function returns and can answer
// any number of requests alike.
ScriptedHttpServer::Script answer(int status, QByteArray body)
{
    return [status, body](const auto&) { return ScriptedHttpServer::Response{.status = status, .body = body}; };
}

// Every operation of the client by index, each with throwaway arguments.
QCoro::Task<void> callOperation(ZembraCloudApi& api, int which)
{
    // Indices 0 to 3 are named and any other one releases the session. The loops below run from 0
    // to 4, so a new operation needs a case here, a higher bound in both loops and an entry in the
    // outcomes table.
    switch (which) {
    case 0: co_await api.signalPush("sdp", Json::object(), "device", "s", "t"); break;
    case 1: co_await api.signalPull("device", "s", 0, "t"); break;
    case 2: co_await api.sessionTurnIceServers("device", "s", "t"); break;
    case 3: co_await api.hostHeartbeat("n", "h", "t"); break;
    default: co_await api.releaseSession("device", "s", "t"); break;
    }
}

}  // namespace

TEST(PullSignalsResponse, ReadsEventsByTheReplyRules)
{
    // Five entries give four events, because the bare 3 is not an object and is skipped. In the
    // third entry "seq" wins over "sequence" and 4.9 is cut to 4. In the fourth a null "seq" falls
    // back to "sequence", the kind 12 becomes the text "12", and the array payload is replaced by
    // an empty object. The empty entry still counts, with sequence 0.
    const Json reply = Json::parse(R"({"events": [
        {"sequence": 7, "kind": "ice", "payload": {"candidate": ""}},
        3,
        {"seq": 4.9, "sequence": 99},
        {"seq": null, "sequence": 5, "kind": 12, "payload": [1]},
        {}
    ]})");
    const PullSignalsResponse response = PullSignalsResponse::fromJson(reply);
    ASSERT_EQ(response.events.size(), 4u);
    EXPECT_EQ(response.events[0].seq, 7);
    EXPECT_EQ(response.events[0].kind, QStringLiteral("ice"));
    EXPECT_EQ(response.events[0].payload, Json::parse(R"({"candidate": ""})"));
    EXPECT_EQ(response.events[1].seq, 4);
    EXPECT_TRUE(response.events[1].kind.isEmpty());
    EXPECT_EQ(response.events[1].payload, Json::object());
    EXPECT_EQ(response.events[2].seq, 5);
    EXPECT_EQ(response.events[2].kind, QStringLiteral("12"));
    EXPECT_EQ(response.events[2].payload, Json::object());
    EXPECT_EQ(response.events[3].seq, 0);

    // A missing, null or wrongly typed list reads as no events, so a poll with such a reply
    // doesn't fail.
    for (const char* noList : {R"({})", R"({"events": null})", R"({"events": {"a": 1}})", R"({"events": "x"})"}) {
        EXPECT_TRUE(PullSignalsResponse::fromJson(Json::parse(noList)).events.empty()) << noList;
    }
    // Sequence numbers are stricter than the other fields: text such as "4" or a boolean is an
    // error, since a wrong position could make a poller lose or repeat events.
    for (const char* badSeq : {R"({"events": [{"seq": "4"}]})", R"({"events": [{"sequence": true}]})"}) {
        EXPECT_THROW(PullSignalsResponse::fromJson(Json::parse(badSeq)), zembra::FormatError) << badSeq;
    }
}

TEST(HostHeartbeatResponse, ReadsTheHostHeartbeatReply)
{
    // Text fields accept a number, so 5 becomes "5", and null becomes empty. Flags need a real
    // JSON true: the string "true" leaves cloudAccessEnabled false. The "chatGeneration" value in
    // the reply doesn't reach the result.
    const HostHeartbeatResponse full = HostHeartbeatResponse::fromHostHeartbeatJson(Json::parse(R"({
        "hostId": "h1", "hostToken": "t", "assignedSessionId": "s9", "displayName": 5, "tenantId": "acme",
        "tenantName": null, "cloudAccessEnabled": "true", "shutdownRequested": true, "chatGeneration": "g"})"));
    EXPECT_EQ(full.hostId, QStringLiteral("h1"));
    EXPECT_EQ(full.hostToken, QStringLiteral("t"));
    EXPECT_EQ(full.assignedSessionId, QStringLiteral("s9"));
    EXPECT_TRUE(full.hasAssignedSession());
    EXPECT_EQ(full.displayName, QStringLiteral("5"));
    EXPECT_EQ(full.tenantId, QStringLiteral("acme"));
    EXPECT_TRUE(full.tenantName.isEmpty());
    EXPECT_FALSE(full.cloudAccessEnabled);
    EXPECT_TRUE(full.shutdownRequested);
    EXPECT_FALSE(full.chatHeartbeatSupported);
    EXPECT_TRUE(full.chatGeneration.isEmpty());
    EXPECT_EQ(full.chatLastOperatorSeq, 0);

    // An empty session id means no assignment and leaves the optional unset, so callers need not
    // tell "" from absent. A numeric id is rejected, unlike a numeric display name.
    const HostHeartbeatResponse none = HostHeartbeatResponse::fromHostHeartbeatJson(Json::parse(R"({"assignedSessionId": ""})"));
    EXPECT_FALSE(none.assignedSessionId);
    EXPECT_FALSE(none.hasAssignedSession());
    EXPECT_THROW(HostHeartbeatResponse::fromHostHeartbeatJson(Json::parse(R"({"assignedSessionId": 12})")),
                 zembra::FormatError);
}

TEST(OnlineHost, PlatformLabelIsExactAndCaseSensitive)
{
    // Labels need an exact match, and anything else falls back to "Windows": "MacOS" differs from
    // "macos" only in case and still gets that label, as does an empty platform.
    const std::pair<const char*, const char*> cases[] = {
        {"android", "Android"}, {"ios", "iOS"},       {"macos", "macOS"},     {"linux", "Linux"},
        {"web", "Web"},         {"MacOS", "Windows"}, {"", "Windows"},        {"windows", "Windows"},
    };
    for (const auto& [platform, label] : cases) {
        EXPECT_EQ(OnlineHost{.platform = platform}.platformLabel(), QString::fromUtf8(label)) << platform;
    }
}

TEST(ZembraCloudApi, SendsEachOperationToItsPathWithKeysInOrder)
{
    // One reply serves all operations: it carries both lists because the TURN call fails without
    // "iceServers".
    ScriptedHttpServer server(answer(200, R"({"events": [], "iceServers": []})"));
    ZembraCloudApi api({.baseUrl = server.baseUrl() + "/"});
    runTask(api.signalPush("ice", Json::parse(R"({"candidate": "c", "sdpMid": null})"), "device", "s1", "tok"));
    runTask(api.signalPull("operator", "s1", 42, "tok2"));
    runTask(api.sessionTurnIceServers("device", "s1", "tok"));
    // The two heartbeats differ only in the token: an empty one must drop the "hostToken" key
    // altogether, not send it as "".
    runTask(api.hostHeartbeat("Mac di Anna", "h1", ""));
    runTask(api.hostHeartbeat("Mac di Anna", "h1", "ht"));
    runTask(api.releaseSession("operator", "s1", "tok2"));

    // Bodies are compared as text, so key order counts too. It differs from the argument order:
    // signalPush takes the kind first, yet the body starts with "sessionId". The null "sdpMid"
    // must survive inside the payload.
    const std::pair<const char*, const char*> expected[] = {
        {"/zembra_signal_push",
         R"({"sessionId":"s1","role":"device","token":"tok","kind":"ice","payload":{"candidate":"c","sdpMid":null}})"},
        {"/zembra_signal_pull", R"({"sessionId":"s1","role":"operator","token":"tok2","sinceSeq":42})"},
        {"/zembra_session_turn_credentials", R"({"sessionId":"s1","role":"device","token":"tok"})"},
        {"/zembra_host_heartbeat", R"({"hostId":"h1","displayName":"Mac di Anna"})"},
        {"/zembra_host_heartbeat", R"({"hostId":"h1","displayName":"Mac di Anna","hostToken":"ht"})"},
        {"/zembra_session_release", R"({"sessionId":"s1","role":"operator","token":"tok2"})"},
    };
    // A fatal check, because the loop below indexes the recorded requests by the expected count.
    ASSERT_EQ(server.requests().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(server.requests()[i].path, expected[i].first);
        EXPECT_EQ(server.requests()[i].headers.value("content-type"), "application/json");
        EXPECT_EQ(server.requests()[i].body.toStdString(), expected[i].second);
    }
}

TEST(ZembraCloudApi, OnlyOneTrailingSlashIsRemoved)
{
    EXPECT_EQ(ZembraCloudApi({.baseUrl = "http://127.0.0.1:1/"}).baseUrl(), QStringLiteral("http://127.0.0.1:1"));
    // Of the two slashes after "api" one stays, which shows that the client doesn't strip them in
    // a loop.
    EXPECT_EQ(ZembraCloudApi({.baseUrl = "http://127.0.0.1:1/api//"}).baseUrl(), QStringLiteral("http://127.0.0.1:1/api/"));
}

TEST(ZembraCloudApi, FailureShapes)
{
    struct Case {
        int status;
        QByteArray body;
        int wantStatus;
        const char* wantCode;
        const char* wantText;
    };
    const Case cases[] = {
        {503, "Service down", 503, "", "HTTP 503: invalid-json"},
        {500, R"({"message":"quota exceeded"})", 500, "", "HTTP 500: quota exceeded"},
        {401, R"({"error":"invalid_token","message":"ignored"})", 401, "invalid_token", "HTTP 401: invalid_token"},
        {410, R"({"error":"session_closed"})", 410, "session_closed", "HTTP 410: session_closed"},
        {404, R"({"other":1})", 404, "", R"(HTTP 404: {"other":1})"},
        {502, "", 502, "", "HTTP 502: "},
        {302, "{}", 302, "", "HTTP 302: {}"},
        {200, R"({"success":false})", 200, "request_failed", "request_failed"},
        {200, R"({"success":false,"error":"device_not_active"})", 200, "device_not_active", "device_not_active"},
        {200, "<html>ok</html>", 200, "invalid-json", "invalid-json"},
        {200, "[]", 200, "invalid-json", "invalid-json"},
        {200, "", 200, "invalid-json", "invalid-json"},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server(answer(c.status, c.body));
        ZembraCloudApi api({.baseUrl = server.baseUrl()});
        try {
            runTask(api.signalPull("device", "s1", 0, "secret-token"));
            ADD_FAILURE() << c.body.toStdString() << ": no error";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), c.wantStatus) << c.body.toStdString();
            EXPECT_EQ(error.code(), QString::fromUtf8(c.wantCode)) << c.body.toStdString();
            EXPECT_EQ(error.text(), QString::fromUtf8(c.wantText)) << c.body.toStdString();
            EXPECT_FALSE(error.text().contains("secret-token"));
        }
    }

    ScriptedHttpServer lenient(answer(200, R"({"success":"false"})"));
    EXPECT_NO_THROW(runTask(ZembraCloudApi({.baseUrl = lenient.baseUrl()}).releaseSession("device", "s1", "t")));
}

// Push and release read nothing from their reply: any 2xx body will do, a refusal still fails.
TEST(ZembraCloudApi, CallsWithoutAResultTakeAnySuccessfulBody)
{
    const std::pair<int, QByteArray> accepted[] = {{204, ""}, {200, ""}, {200, "<html>ok</html>"}, {200, "[]"}};
    for (const auto& [status, body] : accepted) {
        ScriptedHttpServer server(answer(status, body));
        ZembraCloudApi api({.baseUrl = server.baseUrl()});
        EXPECT_NO_THROW(runTask(api.signalPush("ice", Json::object(), "device", "s1", "t"))) << status << body.toStdString();
        EXPECT_NO_THROW(runTask(api.releaseSession("device", "s1", "t"))) << status << body.toStdString();
        EXPECT_EQ(server.requests().size(), 2u);
    }
    ScriptedHttpServer refused(answer(200, R"({"success":false,"error":"session_closed"})"));
    EXPECT_THROW(runTask(ZembraCloudApi({.baseUrl = refused.baseUrl()}).releaseSession("device", "s1", "t")), HttpError);
    // A call that reads its reply still needs an object.
    ScriptedHttpServer empty(answer(204, ""));
    try {
        runTask(ZembraCloudApi({.baseUrl = empty.baseUrl()}).hostHeartbeat("n", "h", "t"));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("invalid-json"));
    }
}

TEST(ZembraCloudApi, TurnRepliesMustCarryAList)
{
    ScriptedHttpServer server;
    ZembraCloudApi api({.baseUrl = server.baseUrl()});
    // The string and the number in the list are dropped and the one object is kept. The dump below
    // also shows that its keys keep their order.
    server.setScript(answer(200, R"({"iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"},"x",7]})"));
    const auto servers = runTask(api.sessionTurnIceServers("device", "s", "t"));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].dump(), R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"})");

    // An empty list is a valid answer, while a missing one or an object in its place is an error.
    server.setScript(answer(200, R"({"iceServers":[]})"));
    EXPECT_TRUE(runTask(api.sessionTurnIceServers("device", "s", "t")).empty());

    for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"iceServers":{"urls":"x"}})")}) {
        server.setScript(answer(200, body));
        try {
            runTask(api.sessionTurnIceServers("device", "s", "t"));
            ADD_FAILURE() << "no error";
        } catch (const zembra::StateError& error) {
            EXPECT_EQ(error.text(), QStringLiteral("Bad state: Risposta TURN non valida dal backend."));
        }
    }
}

TEST(ZembraCloudApi, EmptyBaseUrlFailsEveryCallBeforeSending)
{
    ZembraCloudApi api({.baseUrl = ""});
    const QString want = QStringLiteral("Bad state: Backend Zembra non configurato. Imposta ZEMBRA_API_BASE_URL.");
    // The whole range is tried because the address check has to hold for each operation. A
    // StateError with this text, where an attempted request would give a different error, shows
    // that the call stopped early.
    for (int which = 0; which < 5; ++which) {
        try {
            runTask(callOperation(api, which));
            ADD_FAILURE() << which << ": no error";
        } catch (const zembra::StateError& error) {
            EXPECT_EQ(error.text(), want);
        }
    }
}

TEST(ZembraCloudApi, StalledBackendFailsEachCallWithinItsLimit)
{
    ScriptedHttpServer server([](const auto&) { return ScriptedHttpServer::Response{.stall = true}; });
    ZembraCloudApi api({.baseUrl = server.baseUrl()});
    struct Outcome {
        const char* name;
        std::chrono::milliseconds limit;
        // -1 marks a call that is still running; the wait below ends once no outcome is negative.
        qint64 elapsedMs = -1;
        bool timedOut = false;
    };
    std::vector<Outcome> outcomes = {
        {"signalPush", ZembraCloudApi::signalLimit},       {"signalPull", ZembraCloudApi::signalLimit},
        {"sessionTurnIceServers", ZembraCloudApi::defaultLimit}, {"hostHeartbeat", ZembraCloudApi::defaultLimit},
        {"releaseSession", ZembraCloudApi::defaultLimit},
    };
    QElapsedTimer clock;
    clock.start();
    // The lambda captures nothing and gets its data as parameters, since captures live in the
    // closure and not in the coroutine frame. The references stay valid because outcomes is not
    // resized while calls run.
    auto watch = [](ZembraCloudApi& api, int which, Outcome& outcome, QElapsedTimer& clock) -> QCoro::Task<void> {
        try {
            co_await callOperation(api, which);
        } catch (const zembra::TimeoutError& error) {
            // The error must also carry the limit expected for this operation, so a timeout from
            // the wrong limit doesn't pass.
            outcome.timedOut = error.limit() == outcome.limit;
        } catch (...) {
        }
        outcome.elapsedMs = clock.elapsed();
    };
    // Starting the five calls together makes the test last about as long as the longest limit, not
    // the sum of them. The tasks stay in this vector until they finish.
    std::vector<QCoro::Task<void>> running;
    for (int which = 0; which < 5; ++which) {
        running.push_back(watch(api, which, outcomes[which], clock));
    }
    ASSERT_TRUE(zembra::test::waitUntil(
        [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.elapsedMs >= 0; }); },
        40s));
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.timedOut) << outcome.name;
        // The window allows for timer inaccuracy: a limit of 10000 ms, for example, would accept
        // 9500 up to but not including 13000.
        EXPECT_GE(outcome.elapsedMs, outcome.limit.count() * 95 / 100) << outcome.name;
        EXPECT_LT(outcome.elapsedMs, outcome.limit.count() + 3000) << outcome.name;
    }
}
