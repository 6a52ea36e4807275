#include "tests/backend/backend_fixture.h"
#include "tests/backend/raw_http_connection.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <memory>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

using BackendInputTest = BackendFixture;

// nested(3) is [[[]]], 2 * depth bytes in all. From depth 1 up it is valid JSON, so a parser can
// object only to how deep it goes.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// A JSON object text whose `key` holds `value` as raw JSON text.
QByteArray withRaw(const Json& object, const char* key, const QByteArray& value)
{
    // The value is spliced in as text and never parsed here, so the test itself need not hold a
    // deeply nested Json. Chopping the closing brace reopens the object: {"a":1} with key b and
    // value [] becomes {"a":1,"b":[]}. An empty object gets no comma, since {,"b":[]} would be
    // refused as broken syntax and not for its depth. Nothing is escaped, so the value must
    // already be JSON text.
    QByteArray text = QByteArray::fromStdString(object.dump());
    text.chop(1);
    return text + (object.empty() ? "" : ",") + '"' + key + "\":" + value + '}';
}

// The body of an enrolment with the backend's package.
QByteArray enrolmentText(const BackendProcess& backend, const char* displayName)
{
    return QByteArray::fromStdString(Json{{"packageId", backend.packageId().toStdString()},
                                          {"packageToken", backend.packageToken().toStdString()},
                                          {"displayName", displayName}}
                                         .dump());
}

QByteArray wideObject(int keys)
{
    QByteArray text = "{";
    for (int i = 0; i < keys; ++i) {
        text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    }
    return text + '}';
}

TEST_F(BackendInputTest, DeepOrWideJsonIsRefusedOnEveryRouteKind)
{
    const EnrolledDevice device = enroll();
    const QString idToken = signInOperator();
    const HttpResult claim = claimOnline(device, idToken);
    ASSERT_EQ(claim.body.value("success", false), true);
    const Json session = {{"sessionId", claim.body["sessionId"]}, {"role", "operator"},
                          {"token", claim.body["operatorToken"]}, {"kind", "sdp"}};
    const Json deviceCall = {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}};

    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        const char* error;
    };
    const char* const signInRefusal = "Invalid JSON payload received.";
    // Deep enough to overflow the stack of any value that is copied or walked recursively,
    // and far under the body limit.
    const std::vector<Case> cases = {
        {"password sign-in", passwordPath, withRaw({{"email", "a@b"}}, "password", nested(50'000)), signInRefusal},
        {"custom token sign-in", customTokenPath, withRaw(Json::object(), "token", nested(50'000)), signInRefusal},
        {"refresh", refreshPath, withRaw({{"grant_type", "refresh_token"}}, "refresh_token", nested(50'000)),
         signInRefusal},
        {"device function", QStringLiteral("/zembra_device_heartbeat"),
         withRaw(deviceCall, "appVersion", nested(50'000)), "invalid_json"},
        {"signal payload", QStringLiteral("/zembra_signal_push"),
         withRaw(session, "payload", "{\"a\":" + nested(150'000) + '}'), "invalid_json"},
        {"master function", QStringLiteral("/zembra_master_list_devices"), wideObject(20'000), "invalid_json"},
        {"signal payload of many keys", QStringLiteral("/zembra_signal_push"),
         withRaw(session, "payload", wideObject(5000)), "invalid_json"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Keeps each body below 1 MiB, so that a refusal is about shape and not size. The deepest
        // payload, 150,000 levels, takes about 300 KB, and wideObject(5000) stays under 49 KB,
        // less than the 60 KiB payloads the signal route accepts in the limits test.
        ASSERT_LT(entry.body.size(), 1024 * 1024);
        HttpResult reply = http->postRaw(entry.path, entry.body, "application/json",
                                         {{"authorization", "Bearer " + idToken.toLatin1()},
                                          {"x-zembra-device-id", "installation-test"}});
        EXPECT_EQ(reply.status, 400) << reply.raw.left(200).toStdString();
        EXPECT_TRUE(reply.raw.contains(entry.error)) << reply.raw.left(200).toStdString();
        // A crash may show only at the next request, so the backend is asked after each case, and
        // the ASSERT stops at the entry that brought it down.
        ASSERT_EQ(http->get(QStringLiteral("/health")).status, 200);
    }
    // The session pushed into is still usable.
    Json push = session;
    push["payload"] = {{"type", "answer"}};
    EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_push"), push).status, 200);
    EXPECT_EQ(http->post(QStringLiteral("/zembra_session_release"), session).status, 200);
    expectNormalFlow(idToken);
}

TEST_F(BackendInputTest, ContentTypesNoClientSendsAreRefused)
{
    const QByteArray password = backend->operatorPassword().toUtf8();
    // These same bytes are refused as text/plain and accepted as application/json at the end, so
    // the header alone decides. The password is pasted in unescaped and the address is written
    // out, so the standard configuration must match this address and have no quote or backslash in
    // the password.
    const QByteArray signIn = R"({"email":"operatore@zembra.test","password":")" + password + "\"}";
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray contentType;
    };
    // What a page in a browser may send without asking first.
    const std::vector<Case> cases = {
        {"plain text sign-in", passwordPath, signIn, "text/plain"},
        {"form sign-in", passwordPath, "email=operatore%40zembra.test&password=" + password,
         "application/x-www-form-urlencoded"},
        {"multipart sign-in", customTokenPath, "--x\r\n\r\n--x--", "multipart/form-data; boundary=x"},
        {"plain text enrolment", QStringLiteral("/zembra_device_enroll_with_package"),
         QByteArray::fromStdString(Json{{"packageId", backend->packageId().toStdString()},
                                        {"packageToken", backend->packageToken().toStdString()},
                                        {"displayName", "PC"}}
                                       .dump()),
         "text/plain"},
        {"form heartbeat", QStringLiteral("/zembra_device_heartbeat"), "deviceId=a&deviceToken=b",
         "application/x-www-form-urlencoded"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(http->postRaw(entry.path, entry.body, entry.contentType).status, 415);
    }
    // JSON with its charset is JSON.
    EXPECT_EQ(http->postRaw(passwordPath, signIn, "application/json; charset=utf-8").status, 200);
    expectNormalFlow();
}

// The framing argument must end with its own CRLF, because the CRLF added here is the blank line
// that closes the head. Without that, the server would go on waiting for headers.
QByteArray head(const QByteArray& path, const QByteArray& framing)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing + "\r\n";
}

TEST_F(BackendInputTest, OversizedBodiesAreRefusedWithoutBeingRead)
{
    // A declared length past the limit is answered before a byte of the body is sent.
    RawHttpConnection declared(backend->port());
    ASSERT_TRUE(declared.send(head("/zembra_device_heartbeat", "Content-Length: 52428800\r\n")));
    EXPECT_EQ(declared.waitForStatus(), 413) << declared.received().toStdString();
    EXPECT_TRUE(declared.waitClosed());

    // A chunked body is cut off as soon as it passes the limit; its end is never sent.
    RawHttpConnection chunked(backend->port());
    ASSERT_TRUE(chunked.send(head("/zembra_device_heartbeat", "Transfer-Encoding: chunked\r\n")));
    const QByteArray chunk = QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, ' ') + "\r\n";
    int sent = 0;
    for (; sent < 256 && chunked.send(chunk); ++sent) {
    }
    EXPECT_TRUE(chunked.waitClosed());
    EXPECT_FALSE(chunked.received().startsWith("HTTP/1.1 2")) << chunked.received().left(200).toStdString();
    EXPECT_LT(sent, 256);

    // A head without end is refused once it passes its own limit.
    RawHttpConnection endless(backend->port());
    endless.send("POST /zembra_device_heartbeat HTTP/1.1\r\nX-Filler: " + QByteArray(64 * 1024, 'x'));
    EXPECT_EQ(endless.waitForStatus(), 431);
    expectNormalFlow();
}

TEST_F(BackendInputTest, AmbiguousFramingIsRefused)
{
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const QByteArray post =
        "POST /zembra_device_heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const QByteArray chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const QByteArray body(31, ' ');
    // Each of these is read differently by some proxy or server, which is how requests are smuggled.
    const std::vector<Case> cases = {
        {"length and chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"signed length", post + "Content-Length: +2\r\n\r\n{}", 400},
        {"other coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400},
        {"empty coding beside a length", post + "Transfer-Encoding:\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"length in a folded line", post + "X-A: 1\r\n Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"carriage return in a value", post + "X-A: 1\rX-B: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"bare line feed", "POST /zembra_device_heartbeat HTTP/1.1\nContent-Length: 2\r\n\r\n{}", 400},
        {"bad chunk size", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400},
        {"chunk size with 0x", chunked + "0x1f\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"chunk size with a sign", chunked + "+1f\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"chunk size after a space", chunked + " 1f\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"negative last chunk", chunked + "-0\r\n\r\n", 400},
        {"absolute target", "GET http://127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"other version", "GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        RawHttpConnection connection(backend->port());
        connection.send(entry.request);
        EXPECT_EQ(connection.waitForStatus(), entry.status) << connection.received().toStdString();
        EXPECT_TRUE(connection.waitClosed());
    }
    expectNormalFlow();
}

TEST_F(BackendInputTest, AnswersDoNotDependOnWhereSegmentsEnd)
{
    const QByteArray enrolment = enrolmentText(*backend, "PC a pezzi");
    const QByteArray chunkLine = QByteArray::number(enrolment.size(), 16) + ";ext=" + QByteArray(1100, 'e') + "\r\n";
    const QByteArray enrol = "POST /zembra_device_enroll_with_package HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        int status;
    };
    const std::vector<Case> cases = {
        {"an empty line before, its CR and LF apart", {"\r", "\n" + health}, 200},
        {"a bare line feed first", {"\n", health}, 200},
        {"a long chunk line split", {enrol + chunkLine.left(600), chunkLine.mid(600) + enrolment + "\r\n0\r\n\r\n"}, 200},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        RawHttpConnection whole(backend->port());
        whole.send(entry.pieces.join());
        EXPECT_EQ(whole.waitForStatus(), entry.status) << whole.received().toStdString();
        RawHttpConnection split(backend->port());
        split.sendInPieces(entry.pieces);
        EXPECT_EQ(split.waitForStatus(), entry.status) << split.received().toStdString();
    }
    expectNormalFlow();
}

TEST_F(BackendInputTest, KeptAliveConnectionsAnswerPipelinedChunkedAndContinuedRequestsInOrder)
{
    const QByteArray enrolment = enrolmentText(*backend, "PC a pezzi");
    const QByteArray chunked = "POST /zembra_device_enroll_with_package HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                               + QByteArray::number(10, 16) + ";ext=1\r\n" + enrolment.left(10) + "\r\n"
                               + QByteArray::number(enrolment.size() - 10, 16) + "\r\n" + enrolment.mid(10)
                               + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    RawHttpConnection connection(backend->port());
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + chunked
                    + "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return connection.received().count("HTTP/1.1 ") >= 3; }));
    const QByteArray answers = connection.received();
    const qsizetype health = answers.indexOf("HTTP/1.1 200");
    const qsizetype enrolled = answers.indexOf("\"deviceToken\"");
    const qsizetype missing = answers.indexOf("HTTP/1.1 404");
    EXPECT_GE(health, 0);
    EXPECT_GT(enrolled, health);
    EXPECT_GT(missing, enrolled);
    EXPECT_TRUE(connection.isOpen());

    // A client that asks first is told to go on, then answered.
    RawHttpConnection asking(backend->port());
    asking.send("POST /zembra_device_enroll_with_package HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
                + QByteArray::number(enrolment.size()) + "\r\n\r\n");
    ASSERT_EQ(asking.waitForStatus(), 100);
    asking.send(enrolment);
    ASSERT_TRUE(waitUntil([&] { return asking.received().contains("HTTP/1.1 200"); }));
    expectNormalFlow();
}

// The empty SetUp keeps the inherited one from running, so a test must call start() with its
// options before it uses backend. Those options replace the standard argument list.
class BackendConnectionTest : public BackendFixture {
public:
    void SetUp() override {}

    void start(QStringList arguments)
    {
        BackendConfig config = BackendConfig::standard();
        config.arguments = std::move(arguments);
        startBackend(config);
    }
};

TEST_F(BackendConnectionTest, SilentAndSlowConnectionsAreClosed)
{
    start({QStringLiteral("--idle-timeout"), QStringLiteral("2"), QStringLiteral("--request-timeout"),
           QStringLiteral("4")});
    RawHttpConnection idle(backend->port());
    ASSERT_TRUE(idle.isOpen());
    RawHttpConnection partialHead(backend->port());
    ASSERT_TRUE(partialHead.send("POST /zembra_device_heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(idle.received().isEmpty());
    EXPECT_TRUE(partialHead.waitClosed());
    EXPECT_TRUE(partialHead.received().isEmpty()) << partialHead.received().toStdString();

    // Never silent for long, never done: the whole-request limit ends it, and empty lines between
    // requests do not stand for one.
    struct Case {
        const char* name;
        QByteArray start;
        QByteArray trickled;
    };
    const std::vector<Case> cases = {{"a body a byte at a time", head("/zembra_device_heartbeat", "Content-Length: 1000\r\n"), "{"},
                                     {"empty lines after an answer", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n"}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        RawHttpConnection trickle(backend->port());
        ASSERT_TRUE(trickle.send(entry.start));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 8000 && trickle.isOpen()) {
            trickle.send(entry.trickled);
            waitUntil([&] { return !trickle.isOpen(); }, 500ms);
        }
        EXPECT_TRUE(trickle.waitClosed());
        EXPECT_LT(clock.elapsed(), 6000);
        EXPECT_FALSE(trickle.received().contains("HTTP/1.1 408")) << trickle.received().toStdString();
    }
    expectNormalFlow();
}

TEST_F(BackendConnectionTest, ConnectionsAreCappedPerPeerAndOverall)
{
    start({QStringLiteral("--max-peer-connections"), QStringLiteral("3"), QStringLiteral("--max-connections"),
           QStringLiteral("6")});
    // 127.0.0.2 and 127.0.0.3 are two more peers on loopback.
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (const char* peer : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 3; ++i) {
            // The pointers keep the connections open until held.clear(). An object local to the
            // loop would be destroyed at once and free its place.
            held.push_back(
                std::make_unique<RawHttpConnection>(backend->port(), QHostAddress(QString::fromLatin1(peer))));
            ASSERT_TRUE(held.back()->isOpen());
        }
    }
    // Every held connection is served.
    for (auto& connection : held) {
        ASSERT_TRUE(connection->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(connection->waitForStatus(), 200);
    }
    struct Case {
        const char* name;
        const char* peer;
    };
    const std::vector<Case> cases = {{"one more from a peer at its limit", "127.0.0.2"},
                                     {"a new peer past the overall limit", "127.0.0.4"}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        RawHttpConnection refused(backend->port(), QHostAddress(QString::fromLatin1(entry.peer)));
        // No request is sent: the 503 comes in answer to the connection itself.
        EXPECT_EQ(refused.waitForStatus(), 503) << refused.received().toStdString();
        EXPECT_TRUE(refused.waitClosed());
    }
    held.clear();
    // Once the server has seen them go, everyone is served again.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each try opens a fresh connection, since a refused one gets closed. The server
            // notices the departed peers in its own time, so refusals are retried for up to 15
            // seconds.
            RawHttpConnection probe(backend->port(), QHostAddress(QStringLiteral("127.0.0.4")));
            return probe.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && probe.waitForStatus(2s) == 200;
        },
        15s));
    expectNormalFlow();
}

TEST_F(BackendConnectionTest, RefusedConnectionsHoldNoSlot)
{
    start({QStringLiteral("--max-peer-connections"), QStringLiteral("2"), QStringLiteral("--max-connections"),
           QStringLiteral("4")});
    // One address at its limit keeps opening more, and leaves each refused one open.
    std::vector<std::unique_ptr<RawHttpConnection>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<RawHttpConnection>(backend->port(), QHostAddress(QStringLiteral("127.0.0.2"))));
    }
    for (std::size_t i = 2; i < flood.size(); ++i) {
        EXPECT_EQ(flood[i]->waitForStatus(), 503);
    }
    // Another address gets its whole share.
    std::vector<std::unique_ptr<RawHttpConnection>> others;
    for (int i = 0; i < 2; ++i) {
        others.push_back(std::make_unique<RawHttpConnection>(backend->port(), QHostAddress(QStringLiteral("127.0.0.3"))));
        ASSERT_TRUE(others.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(others.back()->waitForStatus(), 200) << others.back()->received().toStdString();
    }
    flood.clear();
    others.clear();
    ASSERT_TRUE(waitUntil([&] { return http->get(QStringLiteral("/health")).status == 200; }, 15s));
    expectNormalFlow();
}

TEST_F(BackendInputTest, ARequestFromAHalfClosedConnectionIsAnswered)
{
    const QByteArray enrolment = enrolmentText(*backend, "PC");
    RawHttpConnection connection(backend->port());
    ASSERT_TRUE(connection.send(head("/zembra_device_enroll_with_package",
                                     "Content-Length: " + QByteArray::number(enrolment.size()) + "\r\n")
                                + enrolment));
    connection.closeWriting();
    EXPECT_EQ(connection.waitForStatus(), 200) << connection.received().toStdString();
    EXPECT_TRUE(connection.received().contains("\"deviceToken\""));
    expectNormalFlow();
}

TEST_F(BackendInputTest, APathCannotForgeLogLinesAndRefusalsAreNotLoggedWithoutEnd)
{
    http->post(QStringLiteral("/zembra_nope%0d%0aforged%20line%20-%3E%20200"), Json::object());
    http->post(QStringLiteral("/zembra_nope%0Aforged%E2%80%AEtwo"), Json::object());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(http->post(QStringLiteral("/zembra_no_such_function"), Json::object()).status, 404);
    }
    expectNormalFlow();
    backend->stop();
    const QStringList lines = backend->errorOutput().split(QLatin1Char('\n'));
    int refusals = 0;
    for (const QString& line : lines) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("forged"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QChar(0x202E))) << line.toStdString();
        refusals += line.startsWith(QStringLiteral("/zembra_no_such_function")) ? 1 : 0;
    }
    // The CR and LF appear as the visible text \x0d\x0a, so the forged 200 stays inside one line
    // and the real status, 404, still stands at its end.
    EXPECT_TRUE(backend->errorOutput().contains(QStringLiteral("/zembra_nope\\x0d\\x0aforged line -> 200 -> 404")))
        << backend->errorOutput().toStdString();
    EXPECT_LE(refusals, 20);
}

}  // namespace
}  // namespace zembra::test
