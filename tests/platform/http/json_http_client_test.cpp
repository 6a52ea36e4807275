/*
 * Tests JsonHttpClient against local scripted servers, and the helpers that turn its replies into
 * results or errors. send() returns a reply for whatever status arrives, with the raw body and,
 * when it parses, a JSON object; it throws only when the exchange itself fails, runs too long,
 * exceeds its size cap or has a forbidden URL. checkedReplyObject() is the later step that judges
 * status and content and throws HttpError. Most tests use a new server and client, so the recorded
 * requests belong to that exchange alone.
 */
#include "platform/errors/errors.h"
#include "platform/http/json_http_client.h"
#include "platform/json/json_read.h"
#include "tests/support/fake_link_service.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::HttpConnectionError;
using zembra::HttpError;
using zembra::Json;
using zembra::JsonHttpClient;
using zembra::JsonReply;
using zembra::JsonRequest;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

// Plain concatenation: `path` has to begin with a slash and may carry a query.
QUrl at(const ScriptedHttpServer& server, const QString& path)
{
    return QUrl(server.baseUrl() + path);
}

}  // namespace

TEST(JsonHttpClient, PostsJsonInTheGivenKeyOrderAndReturnsTheReply)
{
    ScriptedHttpServer server([](const auto&) { return ScriptedHttpServer::Response{.status = 201, .body = R"({"b":1,"a":2})"}; });
    JsonHttpClient client;
    // Keys must leave in the order they were added. Sorted keys would give kind, role, sessionId
    // and fail the body comparison below.
    Json body = Json::object();
    body["sessionId"] = "s";
    body["role"] = "device";
    body["kind"] = "ice";
    // No method is given, so this also checks that POST is the default.
    const JsonReply reply = runTask(client.send({.url = at(server, "/zembra_signal_push"), .body = body,
                                                 .headers = {{"authorization", "Bearer x"}}}));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/zembra_signal_push");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer x");
    EXPECT_EQ(request.body, R"({"sessionId":"s","role":"device","kind":"ice"})");
    EXPECT_EQ(reply.status, 201);
    ASSERT_TRUE(reply.object);
    // The reply keeps its key order too: `b` stays ahead of `a`.
    EXPECT_EQ(reply.object->dump(), R"({"b":1,"a":2})");
}

TEST(JsonHttpClient, GetSendsNoBody)
{
    ScriptedHttpServer server([](const auto&) { return ScriptedHttpServer::Response{.body = "{}"}; });
    JsonHttpClient client;
    // The query string has to reach the server unchanged as part of the path.
    runTask(client.send({.method = JsonRequest::Method::get, .url = at(server, "/list?x=1")}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].path, "/list?x=1");
    EXPECT_TRUE(server.requests()[0].body.isEmpty());
}

TEST(JsonHttpClient, BodiesThatAreNoJsonObjectHaveNoObject)
{
    // Past the shared reader's bounds: 100,000 levels, and 2,000 keys in one object.
    QByteArray deep = QByteArray("{\"a\":").repeated(100000) + "1" + QByteArray(100000, '}');
    QByteArray wide = "{";
    // Writes k0 to k1999, with a comma before each key but the first, so the object is valid JSON
    // and only its size is at issue.
    for (int i = 0; i < 2000; ++i) {
        wide += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    }
    wide += "}";
    // In turn: an empty body, no JSON, an array, a number, a truncated object, and the two that
    // exceed the reader's bounds.
    for (const QByteArray& body :
         {QByteArray(), QByteArray("oops"), QByteArray("[1]"), QByteArray("3"), QByteArray("{\"a\":"), deep, wide}) {
        ScriptedHttpServer server([body](const auto&) { return ScriptedHttpServer::Response{.status = 503, .body = body}; });
        JsonHttpClient client;
        const JsonReply reply = runTask(client.send({.url = at(server, "/x")}));
        EXPECT_EQ(reply.status, 503);
        // The raw bytes stay available even without an object, so a caller can still report what
        // came back. A parse failure is no exception at this level.
        EXPECT_EQ(reply.body, body);
        EXPECT_FALSE(reply.object) << body.left(40).toStdString();
    }
}

TEST(JsonHttpClient, RedirectIsReturnedNotFollowed)
{
    // A second server acts as the redirect target. Following the redirect would send it the
    // authorization header, so it must not see a single request.
    ScriptedHttpServer target([](const auto&) { return ScriptedHttpServer::Response{.body = "{}"}; });
    const QByteArray location = (target.baseUrl() + "/elsewhere").toUtf8();
    ScriptedHttpServer server([location](const auto&) {
        return ScriptedHttpServer::Response{.status = 302, .body = "{}", .headers = {{"Location", location}}};
    });
    JsonHttpClient client;
    const JsonReply reply =
        runTask(client.send({.url = at(server, "/fn"), .headers = {{"authorization", "Bearer secret"}}}));
    EXPECT_EQ(reply.status, 302);
    EXPECT_TRUE(target.requests().empty());
    // The body is a valid JSON object, so it is the 302 status alone that makes this an error.
    EXPECT_THROW(zembra::checkedReplyObject(reply, [](const auto&) { return QString(); }), HttpError);
}

TEST(JsonHttpClient, WholeExchangeIsLimitedEvenWhileBytesKeepComing)
{
    struct Case {
        const char* name;
        ScriptedHttpServer::Response response;
    };
    // The first server never answers. The second sends a piece every 50 ms, so a timer restarted
    // by each piece would never reach 400 ms; the limit has to cover the exchange as a whole.
    const Case cases[] = {
        {"stalled", {.stall = true}},
        {"dribbling", {.body = QByteArray(100, ' ') + "{}", .dribbleEvery = 50ms}},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server([&](const auto&) { return c.response; });
        JsonHttpClient client;
        QElapsedTimer clock;
        clock.start();
        try {
            runTask(client.send({.url = at(server, "/x"), .timeout = 400ms}));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const zembra::TimeoutError& error) {
            // The error carries the configured limit and not the measured time.
            EXPECT_EQ(error.limit(), 400ms) << c.name;
        }
        // Qt timers may fire a few percent early.
        EXPECT_GE(clock.elapsed(), 360) << c.name;
        EXPECT_LT(clock.elapsed(), 2000) << c.name;
    }
}

TEST(JsonHttpClient, ReplyBodiesAreCapped)
{
    // The 8 bytes are the wrapping: six for `{"a":"` and two for `"}`. The whole body is then
    // exactly as long as the limit.
    const QByteArray atCap = "{\"a\":\"" + QByteArray(zembra::jsonReplyLimit - 8, 'x') + "\"}";
    ASSERT_EQ(atCap.size(), zembra::jsonReplyLimit);
    // A trailing space keeps the JSON valid, so only the length can cause a refusal.
    const QByteArray overCap = atCap + ' ';
    // An empty `cap` means no limit at all.
    struct Case {
        const char* name;
        ScriptedHttpServer::Response response;
        std::optional<qint64> cap;
        bool fails;
    };
    // An announced length can be refused before the body is read, while an unannounced one has to
    // be counted as bytes arrive. The last body is 7 bytes long against a cap of 6.
    const Case cases[] = {
        {"at the cap", {.body = atCap}, zembra::jsonReplyLimit, false},
        {"announced over the cap", {.status = 503, .body = overCap}, zembra::jsonReplyLimit, true},
        {"unannounced over the cap", {.body = overCap, .unannounced = true}, zembra::jsonReplyLimit, true},
        {"no cap", {.body = overCap, .unannounced = true}, std::nullopt, false},
        {"a cap of the caller's", {.body = R"({"a":1})"}, 6, true},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server([&](const auto&) { return c.response; });
        JsonHttpClient client;
        try {
            const JsonReply reply = runTask(client.send({.url = at(server, "/x"), .maxReplyBytes = c.cap}));
            EXPECT_FALSE(c.fails) << c.name;
            EXPECT_EQ(reply.body, c.response.body) << c.name;
        } catch (const HttpError& error) {
            EXPECT_TRUE(c.fails) << c.name;
            // The client raises this error itself but keeps the server's status, so the 503 case
            // stays recognisable as a 503.
            EXPECT_EQ(error.status(), c.response.status) << c.name;
            EXPECT_EQ(error.code(), QStringLiteral("reply-too-large")) << c.name;
        }
    }
}

TEST(JsonHttpClient, RefusedConnectionIsAConnectionErrorWithItsReason)
{
    // Nothing listens on this port, so the system refuses the connection at once and no timeout is
    // involved.
    const quint16 port = zembra::test::unusedLoopbackPort();
    JsonHttpClient client;
    try {
        runTask(client.send({.url = QUrl(QStringLiteral("http://127.0.0.1:%1/zembra_signal_push").arg(port))}));
        FAIL() << "no error";
    } catch (const HttpConnectionError& error) {
        EXPECT_TRUE(error.connectionRefused());
        // The text names the requested path, so a log entry shows which call failed.
        EXPECT_TRUE(error.text().contains(QStringLiteral("/zembra_signal_push")));
    }
}

TEST(JsonHttpClient, OnlyHttpsOrLoopbackHttpIsUsed)
{
    EXPECT_TRUE(zembra::isAllowedBackendUrl(QUrl("https://api.example.com/fn")));
    EXPECT_TRUE(zembra::isAllowedBackendUrl(QUrl("http://127.0.0.1:8790/fn")));
    EXPECT_TRUE(zembra::isAllowedBackendUrl(QUrl("http://localhost:8790/fn")));
    EXPECT_TRUE(zembra::isAllowedBackendUrl(QUrl("http://[::1]:8790/fn")));
    EXPECT_FALSE(zembra::isAllowedBackendUrl(QUrl("http://api.example.com/fn")));
    EXPECT_FALSE(zembra::isAllowedBackendUrl(QUrl("http://10.0.0.1/fn")));
    EXPECT_FALSE(zembra::isAllowedBackendUrl(QUrl("ftp://127.0.0.1/fn")));
    EXPECT_FALSE(zembra::isAllowedBackendUrl(QUrl("/zembra_signal_pull")));

    JsonHttpClient client;
    // send() applies the same rule itself, so a caller that skips the check above still cannot
    // send in clear text.
    EXPECT_THROW(runTask(client.send({.url = QUrl("http://api.example.com/fn")})), zembra::StateError);
}

TEST(JsonHttpClient, DestroyingTheClientEndsExchangesInFlight)
{
    // The server never answers, so the exchange can only end through the client's destruction.
    ScriptedHttpServer server([](const auto&) { return ScriptedHttpServer::Response{.stall = true}; });
    auto client = std::make_unique<JsonHttpClient>();
    bool failed = false;
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine
    // frame, whereas captures would vanish with this temporary lambda while the coroutine is still
    // suspended.
    auto task = [](JsonHttpClient& c, QUrl url, bool& out) -> QCoro::Task<void> {
        try {
            JsonRequest request{.url = url};
            co_await c.send(std::move(request));
        } catch (const HttpConnectionError& error) {
            // Becomes true only for a connection error other than a refusal, so the caller can
            // tell an ended exchange from an unreachable server.
            out = !error.connectionRefused();
        }
    }(*client, at(server, "/x"), failed);
    // Waits until the request has arrived; destroying the client earlier would not test an
    // exchange in flight.
    ASSERT_TRUE(zembra::test::waitUntil([&] { return !server.requests().empty(); }));
    client.reset();
    EXPECT_TRUE(zembra::test::waitUntil([&] { return failed; }, 2s));
}

TEST(CheckedReplyObject, SharedReplyRules)
{
    // Supplies the readable text for failed replies. It looks only at `error`, so the 410 case
    // with a `message` field gets the fallback.
    const std::function<QString(const JsonReply&)> detail = [](const JsonReply& reply) {
        return reply.object ? zembra::json::text(*reply.object, "error", QStringLiteral("fallback")) : QStringLiteral("fallback");
    };
    struct Case {
        int status;
        const char* body;
        int wantStatus;  // 0: the reply object is returned
        const char* wantCode;
        const char* wantText;
    };
    // With a 2xx status only the boolean `false` in `success` is a failure; the text "false"
    // passes. The code comes from the `error` field, and the text gets its "HTTP" prefix only for
    // statuses outside 2xx. An empty 204 is refused like any other body that is no object.
    const Case cases[] = {
        {200, R"({"ok":1})", 0, "", ""},
        {200, R"({"success":"false"})", 0, "", ""},
        {200, R"({"success":true})", 0, "", ""},
        {200, R"({"success":false})", 200, "request_failed", "request_failed"},
        {200, R"({"success":false,"error":"device_not_active"})", 200, "device_not_active", "device_not_active"},
        {200, "not json", 200, "invalid-json", "invalid-json"},
        {200, "[]", 200, "invalid-json", "invalid-json"},
        {204, "", 204, "invalid-json", "invalid-json"},
        {401, R"({"error":"session_expired"})", 401, "session_expired", "HTTP 401: session_expired"},
        {410, R"({"message":"gone"})", 410, "", "HTTP 410: fallback"},
        {500, "boom", 500, "", "HTTP 500: fallback"},
    };
    for (const auto& c : cases) {
        JsonReply reply{.status = c.status, .body = c.body};
        // Builds the reply as the client would. With exceptions turned off, parse() returns a
        // discarded value for bad input, which is no object and so leaves the field empty.
        reply.object = [&]() -> std::optional<Json> {
            Json v = Json::parse(c.body, nullptr, false);
            return v.is_object() ? std::optional<Json>(v) : std::nullopt;
        }();
        try {
            const Json object = zembra::checkedReplyObject(reply, detail);
            EXPECT_EQ(c.wantStatus, 0) << c.body;
            EXPECT_EQ(object, *reply.object);
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), c.wantStatus) << c.body;
            EXPECT_EQ(error.code(), QString::fromUtf8(c.wantCode)) << c.body;
            EXPECT_EQ(error.text(), QString::fromUtf8(c.wantText)) << c.body;
        }
    }
}

TEST(HttpError, FieldsAreReachableFromAnExceptionPointer)
{
    const auto held = std::make_exception_ptr(HttpError(401, QStringLiteral("device_not_active"), QStringLiteral("x")));
    const auto http = zembra::httpErrorOf(held);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->status(), 401);
    EXPECT_EQ(http->code(), QStringLiteral("device_not_active"));
    EXPECT_EQ(http->text(), QStringLiteral("HTTP 401: x"));
    // The match goes by exception type: a StateError with the very same text is no HttpError.
    EXPECT_FALSE(zembra::httpErrorOf(std::make_exception_ptr(zembra::StateError(QStringLiteral("HTTP 401: x")))));
    // A null pointer has to be handled before any rethrow, since rethrowing it is undefined
    // behaviour.
    EXPECT_FALSE(zembra::httpErrorOf(nullptr));
}
