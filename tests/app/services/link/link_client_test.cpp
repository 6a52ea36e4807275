/*
 * Runs the link client against a fake service on a loopback port and checks both directions of a
 * protocol with one JSON object per line. A test installs a responder, drives a client coroutine
 * to its result with runTask, and compares that result with the requests and connections the
 * service recorded. Late, unreadable or overlong replies cost the connection, and the next request
 * opens a new one. The later tests turn to state kept in the client: pressed buttons and keys, the
 * queue of waiting requests, and how both a running and a queued request end when the client is
 * destroyed.
 */
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/link/zembra_link_client.h"
#include "platform/errors/errors.h"
#include "tests/support/fake_link_service.h"
#include "tests/support/run_task.h"

#include <QTimer>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::FakeLinkService;
using test::runTask;
using test::spin;

// Gives each test its own listening service and a client for its port. SetUp leaves the client
// unconnected, so the first request of a test is also what dials.
class LinkClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.listen());
        client = std::make_unique<ZembraLinkClient>(service.port());
    }

    // Replies to "Ping" with the given version, everything else with "Ok".
    void answerPingsWith(std::vector<QString> versions)
    {
        // The versions and the counter live inside the responder, which is mutable so that next
        // carries over between requests. Each Ping takes the following version, and at() throws if
        // a test pings more often than it listed versions. Other commands don't use one up.
        service.setResponder([versions, next = std::size_t(0)](FakeLinkService& s, const Json& request) mutable {
            if (json::text(request, "command") == QStringLiteral("Ping")) {
                s.reply(QStringLiteral("Pong"), Json{{"version", versions.at(next++).toStdString()}});
            } else {
                s.reply(QStringLiteral("Ok"));
            }
        });
    }

    std::vector<Json> sentEvents() const
    {
        std::vector<Json> events;
        for (const Json& request : service.requests()) {
            if (json::text(request, "command") == QStringLiteral("SendInput")) {
                events.push_back(request["payload"]["event"]);
            }
        }
        return events;
    }

    // Declared before the client so that it is destroyed after it: the client goes while the
    // service still exists.
    FakeLinkService service;
    std::unique_ptr<ZembraLinkClient> client;
};

TEST_F(LinkClientTest, ConnectsOnDemandAndSendsOneLinePerRequest)
{
    answerPingsWith({QStringLiteral("1.4.2")});
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("1.4.2"));
    EXPECT_TRUE(client->isConnected());
    ASSERT_EQ(service.requests().size(), 1u);
    // The dump is compared as text, so key order and the absence of a payload count as well as the
    // values.
    EXPECT_EQ(service.requests()[0].dump(), R"({"command":"Ping"})");
    EXPECT_TRUE(runTask(client->startCapture({.monitor = 2})));
    EXPECT_EQ(service.requests()[1].dump(), R"({"command":"StartCapture","payload":{"monitor":2}})");
    EXPECT_EQ(service.connectionCount(), 1);
}

TEST(LinkClientConnect, NoServiceFailsAndDoesNotRedialWithin300ms)
{
    const quint16 port = test::unusedLoopbackPort();
    ZembraLinkClient client(port);
    EXPECT_FALSE(runTask(client.connect()));

    // The service appears right after the failure: the client waits out its gap before dialling again.
    FakeLinkService service;
    // Listening on the same port means a new dial would succeed, so an empty ping and a connection
    // count of 0 show that the client didn't try.
    ASSERT_TRUE(service.listen(port));
    service.setResponder([](FakeLinkService& s, const Json&) { s.reply(QStringLiteral("Pong"), {{"version", "2"}}); });
    EXPECT_EQ(runTask(client.ping()), std::nullopt);
    EXPECT_EQ(service.connectionCount(), 0);

    spin(350ms);
    EXPECT_EQ(runTask(client.ping()), QStringLiteral("2"));
    EXPECT_EQ(service.connectionCount(), 1);
}

TEST_F(LinkClientTest, ReplySplitAcrossReadsCompletesOnlyAtItsLineFeed)
{
    service.setResponder([](FakeLinkService& s, const Json&) {
        s.send(R"({"status":"Pong","da)");
        // The break falls inside the key "data", and the line feed comes only with this second
        // half, 150 ms later.
        QTimer::singleShot(150, [&s] { s.send("ta\":{\"version\":\"split\"}}\n"); });
    });
    bool done = false;
    std::optional<QString> version;
    // The coroutine reaches its locals through the lambda's captures, so the lambda has to stay
    // alive until done is set. It is started by hand because runTask would not return before the
    // reply is complete.
    auto pingOnce = [&]() -> QCoro::Task<void> {
        version = co_await client->ping();
        done = true;
    };
    auto task = pingOnce();
    // 80 ms lies between the two halves, sent at 0 and 150 ms, so an answer by now would have come
    // from an incomplete line.
    spin(80ms);
    EXPECT_FALSE(done);
    ASSERT_TRUE(test::waitUntil([&] { return done; }, 3s));
    EXPECT_EQ(version, QStringLiteral("split"));
}

TEST_F(LinkClientTest, SecondReplyInTheSameReadIsDropped)
{
    int pings = 0;
    service.setResponder([&pings](FakeLinkService& s, const Json&) {
        if (pings++ == 0) {
            // Both lines leave in one send, so the second arrives when nothing more has been
            // asked. Kept in a buffer, it would answer the next ping with "stale".
            s.send(FakeLinkService::line({{"status", "Pong"}, {"data", {{"version", "first"}}}}) +
                   FakeLinkService::line({{"status", "Pong"}, {"data", {{"version", "stale"}}}}));
        } else {
            s.reply(QStringLiteral("Pong"), {{"version", "second"}});
        }
    });
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("first"));
    spin(50ms);
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("second"));
    EXPECT_EQ(service.connectionCount(), 1);
}

TEST_F(LinkClientTest, TimeOutDisconnectsSoALateReplyNeverAnswersTheNextRequest)
{
    int requests = 0;
    service.setResponder([&requests](FakeLinkService& s, const Json&) {
        // The first reply comes too late for the 250 ms input limit, on the connection it was asked on.
        const bool first = requests++ == 0;
        // Counted from the wheel event: it times out at 250 ms, the ping goes out right after,
        // "late" falls due at 400 ms and "fresh" at about 750 ms. The ping is therefore still
        // waiting when "late" is due, the moment at which a kept connection would hand it the
        // wrong answer.
        s.replyLater(first ? 400ms : 500ms, QStringLiteral("Pong"), {{"version", first ? "late" : "fresh"}});
    });
    EXPECT_FALSE(runTask(client->sendMouseWheel(120)));
    EXPECT_FALSE(client->isConnected());
    // The next request reconnects; the late line of the old connection finds nothing waiting.
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("fresh"));
    EXPECT_EQ(service.connectionCount(), 2);
}

TEST_F(LinkClientTest, RepliesThatAreNotJsonObjectsDisconnectAtOnce)
{
    // Each reply is a complete line, so only its content is wrong: an array, text that isn't JSON,
    // and a bare string, which is valid JSON but not an object.
    for (const QByteArray& bad : {QByteArray("[1,2]\n"), QByteArray("not json\n"), QByteArray("\"Pong\"\n")}) {
        service.setResponder([bad](FakeLinkService& s, const Json&) { s.send(bad); });
        const int before = service.connectionCount();
        EXPECT_EQ(runTask(client->ping()), std::nullopt) << bad.constData();
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(service.connectionCount(), before + 1);
    }
}

TEST_F(LinkClientTest, ALineOverTheCapDisconnectsAndALineAtItIsRead)
{
    const QByteArray head = R"({"status":"Pong","data":{"version":"lungo","pad":")";
    const QByteArray tail = R"("}})";
    // Padded so that the line has exactly maxLineLength bytes without its line feed: the cap
    // counts the text of the line, not the terminator.
    const QByteArray atCap = head + QByteArray(ZembraLinkClient::maxLineLength - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atCap.size(), ZembraLinkClient::maxLineLength);
    service.setResponder([&](FakeLinkService& s, const Json&) { s.send(atCap + "\n"); });
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("lungo"));

    // One byte over the cap, once as a finished line and once with no line feed at all. The second
    // shows that the cap applies to what has piled up so far, since waiting for the end of the
    // line would run into the time-out.
    for (const QByteArray& overlong : {QByteArray(atCap + "x\n"), QByteArray(ZembraLinkClient::maxLineLength + 1, 'x')}) {
        service.setResponder([&](FakeLinkService& s, const Json&) { s.send(overlong); });
        const int before = service.connectionCount();
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runTask(client->listMonitors()), std::vector<ScreenMonitor>{});
        EXPECT_LT(clock.elapsed(), 1500) << "ended by the disconnect, not by the 2 s time-out";
        EXPECT_FALSE(client->isConnected());
        answerPingsWith({QStringLiteral("dopo")});
        EXPECT_EQ(runTask(client->ping()), QStringLiteral("dopo"));
        EXPECT_EQ(service.connectionCount(), before + 1);
    }
}

TEST_F(LinkClientTest, ConnectionClosedWhileWaitingEndsTheRequestBeforeItsTimeOut)
{
    // The service hangs up instead of answering. The empty list alone wouldn't tell this from a
    // time-out, so the elapsed time has to.
    service.setResponder([](FakeLinkService& s, const Json&) { s.closeConnection(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runTask(client->listMonitors()), std::vector<ScreenMonitor>{});
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(LinkClientTest, ARequestSharingAConnectThatIsDroppedAtOnceSendsNothing)
{
    answerPingsWith({QStringLiteral("a"), QStringLiteral("b")});
    // The request joins this connection attempt, which is dropped before the request resumes.
    auto connectThenDrop = [](ZembraLinkClient& c) -> QCoro::Task<void> {
        // The disconnect runs as soon as the connect resumes, ahead of the ping that waits on the
        // same attempt. The ping then finds no connection and has to end without writing anything.
        co_await c.connect();
        co_await c.disconnect();
    };
    auto dropping = connectThenDrop(*client);
    EXPECT_EQ(runTask(client->ping()), std::nullopt);
    EXPECT_TRUE(service.requests().empty());
    // Getting "a", the first version, confirms that the dropped ping didn't use one up.
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("a"));
}

TEST_F(LinkClientTest, MalformedUtf8IsAConnectionError)
{
    // The line is terminated and its braces and quotes match; what spoils it are the bytes ff and
    // fe, which can't occur in UTF-8.
    service.setResponder([](FakeLinkService& s, const Json&) { s.send("{\"status\":\"Pong\xff\xfe\"}\n"); });
    EXPECT_EQ(runTask(client->ping()), std::nullopt);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(LinkClientTest, DisconnectDropsTheConnectionAndTheNextRequestReconnects)
{
    answerPingsWith({QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("a"));
    runTask(client->disconnect());
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("b"));
    EXPECT_EQ(service.connectionCount(), 2);
}

TEST_F(LinkClientTest, FrameRequestArgumentsAreClamped)
{
    struct Case {
        int chunkSize, quality, maxDimension;
        std::optional<int> maxChunks;
        const char* payload;
    };
    // In the first row everything but the chunk size is above its upper limit, and the chunk size
    // is raised from 100 to 512. In the second everything but the chunk size is below its lower
    // limit, and the chunk size is cut from 50000 to 20000. The third row passes unchanged and
    // leaves out the options, which gives the default of 140 chunks.
    const Case cases[] = {
        {100, 100, 4000, 1000, R"({"quality":95,"max_dimension":3840,"chunk_size":512,"max_chunks":400})"},
        {50000, 10, 100, 1, R"({"quality":40,"max_dimension":480,"chunk_size":20000,"max_chunks":8})"},
        {16000, 70, 1920, std::nullopt, R"({"quality":70,"max_dimension":1920,"chunk_size":16000,"max_chunks":140})"},
    };
    service.setResponder([](FakeLinkService& s, const Json&) { s.reply(QStringLiteral("Busy")); });
    for (const Case& c : cases) {
        const auto frame = c.maxChunks
                               ? runTask(client->getFrameChunks(c.chunkSize, c.quality, c.maxDimension,
                                                                {.maxChunks = *c.maxChunks}))
                               : runTask(client->getFrameChunks(c.chunkSize, c.quality, c.maxDimension));
        EXPECT_EQ(frame.has_value(), false);
        EXPECT_EQ(service.requests().back()["command"], "GetFrameChunksEx");
        EXPECT_EQ(service.requests().back()["payload"].dump(), c.payload);
    }
}

TEST_F(LinkClientTest, FrameChunksReplyIsRead)
{
    // The width 1280.9 is cut to 1280, not rounded, and the number 7 among the chunks is read as
    // the text "7".
    Json data = {{"frame_id", "f-7"}, {"width", 1280.9}, {"height", 720}, {"timestamp", 12.5},
                 {"chunks", {"AAA", "BBB", 7}}};
    service.setResponder([&data](FakeLinkService& s, const Json&) { s.reply(QStringLiteral("FrameChunks"), data); });
    auto frame = runTask(client->getFrameChunks(16000, 80, 1920));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameId, QStringLiteral("f-7"));
    EXPECT_EQ(frame->width, 1280);
    EXPECT_EQ(frame->height, 720);
    EXPECT_EQ(frame->chunks, (QStringList{QStringLiteral("AAA"), QStringLiteral("BBB"), QStringLiteral("7")}));

    // Without chunks there is no frame, which gives an empty result; a value of the wrong type, as
    // in the loop below, throws instead. The responder holds data by reference, so each change
    // here reaches the next reply.
    data.erase("chunks");
    EXPECT_FALSE(runTask(client->getFrameChunks(16000, 80, 1920)));

    for (const char* key : {"frame_id", "width", "timestamp"}) {
        data = {{"frame_id", "f"}, {"chunks", {"A"}}};
        data[key] = Json::array();
        EXPECT_THROW(runTask(client->getFrameChunks(16000, 80, 1920)), FormatError) << key;
    }
    // 1e300 is a valid number but far outside the range of an integer, so it has to be refused
    // before the conversion, which C++ leaves undefined for such a value.
    data = {{"chunks", {"A"}}, {"width", 1e300}};
    EXPECT_THROW(runTask(client->getFrameChunks(16000, 80, 1920)), FormatError);
}

TEST_F(LinkClientTest, PingAnswersOnlyAPongWithAVersion)
{
    Json reply;
    service.setResponder([&reply](FakeLinkService& s, const Json&) { s.send(FakeLinkService::line(reply)); });

    reply = {{"status", "Pong"}, {"data", {{"version", 3}}}};
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("3"));
    // A Pong without a usable version counts as no answer, and so does a version under another
    // status. Data that is not an object at all, the string further down, throws.
    for (const Json& nothing : {Json{{"status", "Pong"}}, Json{{"status", "Pong"}, {"data", Json::object()}},
                                Json{{"status", "Pong"}, {"data", {{"version", nullptr}}}},
                                Json{{"status", "Ok"}, {"data", {{"version", "1"}}}}}) {
        reply = nothing;
        EXPECT_EQ(runTask(client->ping()), std::nullopt) << nothing.dump();
    }
    reply = {{"status", "Pong"}, {"data", "1.0"}};
    EXPECT_THROW(runTask(client->ping()), FormatError);
}

TEST_F(LinkClientTest, StatusAndMonitorsAreRead)
{
    Json reply;
    service.setResponder([&reply](FakeLinkService& s, const Json&) { s.send(FakeLinkService::line(reply)); });

    reply = {{"status", "Status"}, {"data", {{"capturing", true}, {"width", 2560}, {"height", 1440}}}};
    auto status = runTask(client->getStatus());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->toString(), QStringLiteral("LinkServiceStatus(capturing: true, 2560x1440, elevated: false)"));

    // A string is not accepted in place of a boolean. Wrong types throw, whereas the Error status
    // further down is an ordinary empty result.
    reply = {{"status", "Status"}, {"data", {{"capturing", "yes"}}}};
    EXPECT_THROW(runTask(client->getStatus()), FormatError);
    reply = {{"status", "Status"}, {"data", "nope"}};
    EXPECT_THROW(runTask(client->getStatus()), FormatError);
    reply = {{"status", "Error"}, {"message", "no"}};
    EXPECT_EQ(runTask(client->getStatus()), std::nullopt);

    reply = {{"status", "Ok"},
             {"data", {{"monitors", {{{"index", 1}, {"name", "DISPLAY2"}, {"width", 1920}, {"height", 1080},
                                      {"left", -1920}, {"top", 0}},
                                     "skipped",
                                     {{"index", 0}}}}}}};
    const auto monitors = runTask(client->listMonitors());
    // Three entries went out and two come back: the string is skipped, and the object with only an
    // index gets defaults for the rest. The size has to hold before the elements are read.
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (ScreenMonitor{1, QStringLiteral("DISPLAY2"), 1920, 1080, -1920, 0}));
    EXPECT_EQ(monitors[0].toJson().dump(),
              R"({"index":1,"name":"DISPLAY2","width":1920,"height":1080,"left":-1920,"top":0})");
    EXPECT_EQ(monitors[1], ScreenMonitor{});

    reply = {{"status", "Ok"}, {"data", {{"monitors", {{{"width", "wide"}}}}}}};
    EXPECT_THROW(runTask(client->listMonitors()), FormatError);
    // Text in place of the list counts as no monitors, unlike a wrong value inside an entry, which
    // throws.
    reply = {{"status", "Ok"}, {"data", {{"monitors", "none"}}}};
    EXPECT_TRUE(runTask(client->listMonitors()).empty());
}

TEST_F(LinkClientTest, InputEventsGoOutInTheServiceForm)
{
    EXPECT_TRUE(runTask(client->sendMouseWheel(120)));
    EXPECT_TRUE(runTask(client->sendMouseClick(0, 0.5, 0.25)));
    EXPECT_TRUE(runTask(client->sendMouseClick(0, 0.5, 0.25, {.isDown = false})));
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("enter"), true)));
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("enter"), false)));
    EXPECT_TRUE(runTask(client->sendInput(MouseMoveEvent(0.1, 0.9))));
    const auto events = sentEvents();
    ASSERT_EQ(events.size(), 6u);
    // The wheel distance goes out divided by 100: 120 becomes 1.2.
    EXPECT_EQ(events[0].dump(), R"({"type":"MouseWheel","delta_y":1.2})");
    // A click is a press by default, and isDown = false turns the same call into MouseUp.
    EXPECT_EQ(events[1].dump(), R"({"type":"MouseDown","button":0,"x":0.5,"y":0.25})");
    EXPECT_EQ(events[2].dump(), R"({"type":"MouseUp","button":0,"x":0.5,"y":0.25})");
    EXPECT_EQ(events[3].dump(), R"({"type":"KeyDown","key":"enter"})");
    EXPECT_EQ(events[4].dump(), R"({"type":"KeyUp","key":"enter"})");
    EXPECT_EQ(events[5].dump(), R"({"type":"MouseMove","x":0.1,"y":0.9})");
}

TEST_F(LinkClientTest, RejectedInputYieldsFalse)
{
    for (const Json& reply : {Json{{"status", "Error"}, {"data", {{"detail", "x"}}}},
                              Json{{"status", "Error"}, {"message", "denied"}}, Json{{"status", "Busy"}}}) {
        service.setResponder([reply](FakeLinkService& s, const Json&) { s.send(FakeLinkService::line(reply)); });
        EXPECT_FALSE(runTask(client->sendKey(QStringLiteral("a"), true))) << reply.dump();
    }
}

TEST_F(LinkClientTest, InputOutcomesAreWrittenToTheDiagnosticLine)
{
    QStringList lines;
    // Keeps just the text after the native-input tag and ignores other diagnostic lines. The sink
    // refers to the local list, which is why it is taken out again before the test ends.
    ZembraDiagnostics::setSinkForTesting([&lines](const QByteArray& line) {
        const QString text = QString::fromUtf8(line).trimmed();
        const QString tag = QStringLiteral(" [Zembra][native-input] ");
        if (const qsizetype at = text.indexOf(tag); at >= 0) {
            lines.append(text.mid(at + tag.size()));
        }
    });
    Json reply;
    service.setResponder([&reply](FakeLinkService& s, const Json&) { s.send(FakeLinkService::line(reply)); });
    const QString port = QString::number(service.port());

    reply = {{"status", "Ok"},
             {"data", {{"cursor_method", "SendInput"}, {"target_x", 960}, {"target_y", 540}, {"input_flags", 32769},
                       {"screen_width", 1920}, {"screen_height", 1080}, {"virtual_left", -1920}, {"virtual_top", 0},
                       {"virtual_width", 3840}, {"virtual_height", 1080}}}};
    EXPECT_TRUE(runTask(client->sendMouseClick(0, 0.5, 0.25)));
    // Data that isn't an object has no fields to report, so the whole block reads "unavailable".
    // In the reply above data is an object, and there a missing field reads "null".
    reply = {{"status", "Ok"}, {"data", "no details"}};
    EXPECT_TRUE(runTask(client->sendMouseClick(0, 1.0 / 3, 1, {.isDown = false})));
    reply = {{"status", "Ok"}};
    // An accepted key writes no line: six calls are made in this test and five lines are expected.
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("a"), true)));
    reply = {{"status", "Error"}, {"data", {{"detail", "x"}}}};
    EXPECT_FALSE(runTask(client->sendKey(QStringLiteral("b"), true)));
    reply = {{"status", "Denied"}, {"message", "elevation required"}};
    EXPECT_FALSE(runTask(client->sendMouseWheel(1)));
    // With no answer the request runs into its time-out, which also drops the connection, hence
    // connected=false in the last line.
    service.setResponder([](FakeLinkService&, const Json&) {});
    EXPECT_FALSE(runTask(client->sendKey(QStringLiteral("c"), true)));
    // Flushed first so that lines still waiting reach the sink before it is removed.
    ZembraDiagnostics::flush();
    ZembraDiagnostics::setSinkForTesting({});

    const QString unavailable = QStringLiteral(
        " method=unavailable targetPixel=unavailable,unavailable absolute=unavailable,unavailable flags=unavailable"
        " cursor=unavailable,unavailable logicalCursor=unavailable,unavailable screen=unavailablexunavailable"
        " virtual=unavailable,unavailable unavailablexunavailable capture=unavailable,unavailable"
        " unavailablexunavailable");
    EXPECT_EQ(lines, (QStringList{
                         QStringLiteral("mouse click accepted port=") + port +
                             QStringLiteral(" event=MouseDownEvent requested=0.500,0.250 method=SendInput"
                                            " targetPixel=960,540 absolute=null,null flags=32769 cursor=null,null"
                                            " logicalCursor=null,null screen=1920x1080 virtual=-1920,0 3840x1080"
                                            " capture=null,null nullxnull"),
                         QStringLiteral("mouse click accepted port=") + port +
                             QStringLiteral(" event=MouseUpEvent requested=0.333,1.000") + unavailable,
                         QStringLiteral("SendInput rejected port=") + port +
                             QStringLiteral(" status=Error error=fields=detail"),
                         QStringLiteral("SendInput rejected port=") + port +
                             QStringLiteral(" status=Denied error=elevation required"),
                         QStringLiteral("SendInput timed out or disconnected port=") + port +
                             QStringLiteral(" connected=false"),
                     }));
}

TEST(LinkClientInputError, DescriptionOfARefusal)
{
    const std::string longText(300, 'e');
    // Text is looked for under message, then error, then code, and a null is passed over. If none
    // of these gives text, the field names are listed in sorted order, so zeta and alpha come out
    // as "alpha,zeta", and an empty object leaves nothing after the equals sign.
    const struct {
        Json value;
        QString described;
    } cases[] = {
        {Json{{"detail", "x"}}, QStringLiteral("fields=detail")},
        {Json{{"zeta", 1}, {"alpha", 2}}, QStringLiteral("fields=alpha,zeta")},
        {Json::object(), QStringLiteral("fields=")},
        {Json{{"code", 5}, {"error", "busy"}}, QStringLiteral("busy")},
        {Json{{"message", "denied"}, {"error", "busy"}}, QStringLiteral("denied")},
        {Json{{"message", nullptr}, {"code", "E1"}}, QStringLiteral("E1")},
        {Json("plain text"), QStringLiteral("plain text")},
        {Json{{"message", longText}}, QString(240, QLatin1Char('e')) + QStringLiteral("...")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZembraLinkClient::_describeInputError(&c.value), c.described) << c.value.dump();
    }
    EXPECT_EQ(ZembraLinkClient::_describeInputError(nullptr), QStringLiteral("unknown"));
    // The cut starts above 240 characters: exactly 240 stay whole, while the 300 in the table
    // become 240 plus three dots.
    EXPECT_EQ(ZembraLinkClient::_truncateInputError(QString(240, QLatin1Char('a'))), QString(240, QLatin1Char('a')));
}

TEST_F(LinkClientTest, ReleasePressedInputsReleasesButtonsThenKeysInPressOrder)
{
    // Buttons and keys are pressed in turn and shift is let go again, so button 2, button 0 and
    // the key "a" are left to release. Each button goes up at the position recorded with its
    // press.
    EXPECT_TRUE(runTask(client->sendMouseClick(2, 0.25, 0.75)));
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("shift"), true)));
    EXPECT_TRUE(runTask(client->sendMouseClick(0, 0.1, 0.2)));
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("a"), true)));
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("shift"), false)));
    const std::size_t before = sentEvents().size();

    EXPECT_TRUE(runTask(client->releasePressedInputs()));
    auto events = sentEvents();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events[before].dump(), R"({"type":"MouseUp","button":2,"x":0.25,"y":0.75})");
    EXPECT_EQ(events[before + 1].dump(), R"({"type":"MouseUp","button":0,"x":0.1,"y":0.2})");
    EXPECT_EQ(events[before + 2].dump(), R"({"type":"KeyUp","key":"a"})");

    // Nothing is left to release.
    EXPECT_TRUE(runTask(client->releasePressedInputs()));
    EXPECT_EQ(sentEvents().size(), before + 3);
}

TEST_F(LinkClientTest, ARejectedReleaseStaysRecorded)
{
    EXPECT_TRUE(runTask(client->sendMouseClick(1, 0.3, 0.4)));
    service.setResponder([](FakeLinkService& s, const Json&) { s.reply(QStringLiteral("Error"), {{"error", "busy"}}); });
    // The service refuses the MouseUp, so the button still counts as down and the next call sends
    // the identical event again.
    EXPECT_FALSE(runTask(client->releasePressedInputs()));

    service.setResponder([](FakeLinkService& s, const Json&) { s.reply(QStringLiteral("Ok")); });
    EXPECT_TRUE(runTask(client->releasePressedInputs()));
    const auto events = sentEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], events[2]);
    EXPECT_EQ(events[2].dump(), R"({"type":"MouseUp","button":1,"x":0.3,"y":0.4})");
}

TEST_F(LinkClientTest, PressesSurviveAReconnection)
{
    EXPECT_TRUE(runTask(client->sendKey(QStringLiteral("ctrl"), true)));
    // The record of pressed keys belongs to the client and not to the connection, so the release
    // still goes out, over a new connection.
    runTask(client->disconnect());
    EXPECT_TRUE(runTask(client->releasePressedInputs()));
    EXPECT_EQ(sentEvents().back().dump(), R"({"type":"KeyUp","key":"ctrl"})");
    EXPECT_EQ(service.connectionCount(), 2);
}

TEST_F(LinkClientTest, RequestsRunOneAtATimeInCallOrder)
{
    service.setResponder([](FakeLinkService& s, const Json& request) {
        // Each reply waits a little, so overlapping requests would interleave on the wire.
        const std::string key = request["payload"]["event"].value("key", "");
        QTimer::singleShot(30, [&s, key] { s.reply(QStringLiteral("Ok"), {{"key", key}}); });
    });
    // QCoro tasks start when the function is called, so all four requests are under way before the
    // first is awaited, and the client has to queue them itself.
    std::vector<QCoro::Task<bool>> tasks;
    for (const char* key : {"1", "2", "3", "4"}) {
        tasks.push_back(client->sendKey(QString::fromLatin1(key), true));
    }
    for (auto& task : tasks) {
        EXPECT_TRUE(runTask(std::move(task)));
    }
    const auto events = sentEvents();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["key"], std::to_string(i + 1));
    }
}

TEST_F(LinkClientTest, SiblingHasItsOwnConnection)
{
    answerPingsWith({QStringLiteral("a"), QStringLiteral("b")});
    // Both clients reach the same responder and use up the same list of versions, so "a" goes to
    // the first to ask and "b" to the second. The connection is what they don't share.
    auto sibling = client->createSiblingClient();
    EXPECT_EQ(sibling->port(), client->port());
    EXPECT_EQ(runTask(client->ping()), QStringLiteral("a"));
    EXPECT_EQ(runTask(sibling->ping()), QStringLiteral("b"));
    EXPECT_EQ(service.connectionCount(), 2);
    // This call and the next give nothing and send nothing: the request count below stays at the
    // two pings.
    EXPECT_EQ(runTask(sibling->runPowerShell(QStringLiteral("dir"))), std::nullopt);
    EXPECT_FALSE(runTask(sibling->launchElevatedExecutable({}, QStringLiteral("C:\\a.exe"))).has_value());
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(LinkClientTest, DestroyingTheClientWhileARequestWaitsIsSafe)
{
    service.setResponder([](FakeLinkService&, const Json&) {});
    auto task = client->ping();
    ASSERT_TRUE(test::waitUntil([&] { return service.requests().size() == 1; }));
    client.reset();
    // The task outlives its client and still has to finish, with an empty result, instead of
    // staying suspended.
    EXPECT_EQ(runTask(std::move(task), 10s), std::nullopt);
}

TEST_F(LinkClientTest, RequestsStillQueuedWhenTheClientGoesEndWithNothing)
{
    service.setResponder([](FakeLinkService&, const Json&) {});
    std::optional<QString> first = QStringLiteral("unset");
    std::optional<QString> queued = QStringLiteral("unset");
    bool pressed = true;
    int finished = 0;
    auto pingInto = [&finished](ZembraLinkClient& c, std::optional<QString>& into) -> QCoro::Task<void> {
        into = co_await c.ping();
        ++finished;
    };
    auto keyInto = [&finished](ZembraLinkClient& c, bool& into) -> QCoro::Task<void> {
        into = co_await c.sendKey(QStringLiteral("a"), true);
        ++finished;
    };
    // One request reaches the service and waits for its reply; the second ping and the key queue
    // behind it. The reset below therefore meets one request that was sent and two that weren't.
    auto waiting = pingInto(*client, first);
    auto behindIt = pingInto(*client, queued);
    auto behindThat = keyInto(*client, pressed);
    ASSERT_TRUE(test::waitUntil([&] { return service.requests().size() == 1; }, 3s));
    client.reset();
    // Waits for all three to end before the locals they write to go out of scope. The start values
    // differ from the expected results, so a result that was not written would show.
    ASSERT_TRUE(test::waitUntil([&] { return finished == 3; }, 4s));
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(queued, std::nullopt);
    EXPECT_FALSE(pressed);
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace zembra
