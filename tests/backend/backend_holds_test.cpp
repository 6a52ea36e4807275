#include "tests/backend/backend_fixture.h"

#include <QElapsedTimer>
#include <functional>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

// Bounds long enough that an answer "at once" cannot be mistaken for one at the bound, on a busy
// machine too.
constexpr auto heartbeatHold = 8s;
constexpr auto signalHold = 5s;
// Well inside the bounds above and well above a loopback round trip.
constexpr auto atOnce = 3s;
// A request not answered within this is held.
constexpr auto heldFor = 600ms;

// One call on a connection of its own, sent now and answered whenever the backend answers it.
class PendingCall {
public:
    PendingCall(quint16 port, const QString& path, const Json& body, const HttpClient::Headers& headers = {},
                const QHostAddress& from = QHostAddress::LocalHost)
        : _connection(port, from)
    {
        const QByteArray text = QByteArray::fromStdString(body.dump());
        QByteArray head = "POST " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
        _sent.start();
        _connection.send(head + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(text.size())
                         + "\r\n\r\n" + text);
    }

    // True when the answer came within `limit`.
    bool answered(std::chrono::milliseconds limit)
    {
        if (_status == 0) {
            _status = _connection.waitForStatus(limit);
            _tookMs = _sent.elapsed();
        }
        return _status != 0;
    }
    int status() const { return _status; }
    qint64 tookMs() const { return _tookMs; }
    Json body() const
    {
        const QByteArray raw = _connection.received();
        const qsizetype start = raw.indexOf("\r\n\r\n");
        return start < 0 ? Json() : Json::parse(raw.mid(start + 4).toStdString(), nullptr, false);
    }
    RawHttpConnection& connection() { return _connection; }

private:
    RawHttpConnection _connection;
    QElapsedTimer _sent;
    int _status = 0;
    qint64 _tookMs = -1;
};

class BackendHoldsTest : public BackendFixture {
public:
    void SetUp() override
    {
        BackendConfig config = BackendConfig::standard();
        config.arguments = {QStringLiteral("--heartbeat-hold"), QString::number(heartbeatHold.count()),
                            QStringLiteral("--signal-hold"), QString::number(signalHold.count())};
        startBackend(std::move(config));
        device = enroll();
        idToken = signInOperator();
        // Online, and told once: the next heartbeat has nothing new to hear.
        ASSERT_EQ(heartbeat(device).status, 200);
    }

    Json heartbeatBody(bool chat = false) const
    {
        Json body = {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()},
                     {"displayName", "PC abc"},           {"appVersion", "1.0.96"},
                     {"platform", "macos"}};
        if (chat) {
            body["chatHeartbeat"] = true;
        }
        return body;
    }

    // The receiver's next heartbeat.
    std::unique_ptr<PendingCall> pacedHeartbeat(bool chat = false)
    {
        return std::make_unique<PendingCall>(backend->port(), QStringLiteral("/zembra_device_heartbeat"),
                                             heartbeatBody(chat));
    }

    // One that the backend holds.
    std::unique_ptr<PendingCall> heldHeartbeat(bool chat = false)
    {
        auto call = pacedHeartbeat(chat);
        EXPECT_FALSE(call->answered(heldFor)) << "answered at once: " << call->body().dump();
        return call;
    }

    HttpResult masterCall(const char* function, Json extra = Json::object())
    {
        return http->master(QString::fromLatin1(function), tenantBody(std::move(extra)), idToken);
    }

    HttpResult claim()
    {
        return masterCall("zembra_master_claim_device", {{"deviceId", device.id.toStdString()}});
    }

    Json deviceRow() { return masterCall("zembra_master_list_devices").body["devices"][0]; }

    EnrolledDevice device;
    QString idToken;
};

TEST_F(BackendHoldsTest, WaitingReceiverHeartbeatIsHeldToTheBoundAndCountsAsOnline)
{
    auto beat = heldHeartbeat();
    EXPECT_EQ(deviceRow()["online"], true);
    ASSERT_TRUE(beat->answered(heartbeatHold + atOnce));
    EXPECT_EQ(beat->status(), 200);
    EXPECT_GE(beat->tookMs(), std::chrono::milliseconds(heartbeatHold).count() - 500);
    EXPECT_EQ(beat->body()["displayName"], "PC abc");
    EXPECT_FALSE(beat->body().contains("assignedSessionId"));
    EXPECT_EQ(deviceRow()["online"], true);

    // The receiver beats again at once after a heartbeat held to the bound: held again, so that a
    // claim always finds one waiting.
    PendingCall next(backend->port(), QStringLiteral("/zembra_device_heartbeat"), heartbeatBody(false));
    EXPECT_FALSE(next.answered(heldFor)) << "answered at once: " << next.body().dump();
    ASSERT_TRUE(next.answered(heartbeatHold + atOnce));
    EXPECT_EQ(next.status(), 200);
}

// Everything a held heartbeat's reply carries, changed by someone else: it is answered at once
// with the news.
TEST_F(BackendHoldsTest, HeldHeartbeatIsAnsweredAtOnceWithTheNews)
{
    struct Case {
        const char* what;
        bool chat;
        std::function<void(BackendHoldsTest&)> change;
        std::function<void(const Json&)> expect;
    };
    const Case cases[] = {
        {"claim", false,
         [](BackendHoldsTest& t) { EXPECT_EQ(t.claim().body.value("success", false), true); },
         [](const Json& reply) {
             EXPECT_TRUE(reply.contains("assignedSessionId"));
             EXPECT_FALSE(reply.value("sessionToken", "").empty());
         }},
        {"shutdown request", false,
         [](BackendHoldsTest& t) {
             EXPECT_EQ(t.masterCall("zembra_master_remove_device_from_queue", {{"deviceId", t.device.id.toStdString()}})
                           .body.value("shutdownRequested", false),
                       true);
         },
         [](const Json& reply) { EXPECT_EQ(reply["shutdownRequested"], true); }},
        {"rename by the receiver", false,
         [](BackendHoldsTest& t) {
             EXPECT_EQ(t.http->post(QStringLiteral("/zembra_device_rename"),
                                    {{"deviceId", t.device.id.toStdString()},
                                     {"deviceToken", t.device.token.toStdString()},
                                     {"displayName", "Ufficio 2"}})
                           .status,
                       200);
         },
         [](const Json& reply) { EXPECT_EQ(reply["displayName"], "Ufficio 2"); }},
        {"rename by an operator", false,
         [](BackendHoldsTest& t) {
             EXPECT_EQ(t.masterCall("zembra_master_rename_device",
                                    {{"deviceId", t.device.id.toStdString()}, {"displayName", "Cassa"}})
                           .status,
                       200);
         },
         [](const Json& reply) { EXPECT_EQ(reply["displayName"], "Cassa"); }},
        {"chat started", true,
         [](BackendHoldsTest& t) {
             EXPECT_EQ(t.http->post(QStringLiteral("/zembra_device_chat"),
                                    {{"deviceId", t.device.id.toStdString()},
                                     {"deviceToken", t.device.token.toStdString()},
                                     {"action", "start"}})
                           .status,
                       200);
         },
         [](const Json& reply) { EXPECT_FALSE(reply.value("chatGeneration", "").empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.chat) {
            // The chat flag is news once; the next heartbeat with it waits.
            ASSERT_EQ(heartbeat(device, true).status, 200);
        }
        auto beat = heldHeartbeat(c.chat);
        c.change(*this);
        ASSERT_TRUE(beat->answered(atOnce));
        EXPECT_EQ(beat->status(), 200) << beat->body().dump();
        c.expect(beat->body());
    }
}

TEST_F(BackendHoldsTest, OperatorChatMessageAnswersTheHeldHeartbeat)
{
    const std::string generation = http->post(QStringLiteral("/zembra_device_chat"),
                                              {{"deviceId", device.id.toStdString()},
                                               {"deviceToken", device.token.toStdString()},
                                               {"action", "start"}})
                                       .body["generation"];
    ASSERT_EQ(heartbeat(device, true).status, 200);
    auto beat = heldHeartbeat(true);
    ASSERT_EQ(masterCall("zembra_master_device_chat", {{"deviceId", device.id.toStdString()},
                                                       {"action", "send"},
                                                       {"asReceiver", false},
                                                       {"generation", generation},
                                                       {"text", "Buongiorno"}})
                  .status,
              200);
    ASSERT_TRUE(beat->answered(atOnce));
    EXPECT_EQ(beat->body()["chatLastOperatorSeq"], 1);
}

// The receiver waits for its heartbeats in these flows: none of them may wait for a bound.
TEST_F(BackendHoldsTest, HeartbeatsSomebodyWaitsForAreAnsweredAtOnce)
{
    {
        SCOPED_TRACE("the rename's own heartbeat, after the held one was answered with the new name");
        auto beat = heldHeartbeat();
        ASSERT_EQ(http->post(QStringLiteral("/zembra_device_rename"), {{"deviceId", device.id.toStdString()},
                                                                        {"deviceToken", device.token.toStdString()},
                                                                        {"displayName", "Ufficio 2"}})
                      .status,
                  200);
        ASSERT_TRUE(beat->answered(atOnce));
        auto next = pacedHeartbeat();
        EXPECT_TRUE(next->answered(atOnce));
    }
    {
        SCOPED_TRACE("renamed to the same name while no heartbeat was held");
        ASSERT_EQ(http->post(QStringLiteral("/zembra_device_rename"), {{"deviceId", device.id.toStdString()},
                                                                        {"deviceToken", device.token.toStdString()},
                                                                        {"displayName", "Ufficio 2"}})
                      .status,
                  200);
        auto next = pacedHeartbeat();
        EXPECT_TRUE(next->answered(atOnce));
    }
    {
        SCOPED_TRACE("going offline while a heartbeat is held, then online again");
        auto beat = heldHeartbeat();
        PendingCall offline(backend->port(), QStringLiteral("/zembra_device_go_offline"),
                            {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}});
        ASSERT_TRUE(offline.answered(atOnce));
        EXPECT_EQ(offline.status(), 200);
        EXPECT_TRUE(beat->answered(atOnce));
        EXPECT_EQ(deviceRow()["online"], false);
        auto online = pacedHeartbeat();
        EXPECT_TRUE(online->answered(atOnce));
    }
    {
        SCOPED_TRACE("in a session, and going online again after it ended");
        auto beat = heldHeartbeat();
        const HttpResult claimed = claim();
        ASSERT_TRUE(beat->answered(atOnce));
        auto inSession = pacedHeartbeat();
        EXPECT_TRUE(inSession->answered(atOnce));
        ASSERT_EQ(http->post(QStringLiteral("/zembra_session_release"),
                             {{"sessionId", claimed.body["sessionId"]},
                              {"role", "operator"},
                              {"token", claimed.body["operatorToken"]}})
                      .status,
                  200);
        auto afterSession = pacedHeartbeat();
        ASSERT_TRUE(afterSession->answered(atOnce));
        EXPECT_FALSE(afterSession->body().contains("assignedSessionId"));
    }
}

TEST_F(BackendHoldsTest, MasterConsoleReceiverHeartbeatIsHeldUntilClaimed)
{
    const HttpClient::Headers headers = {{"authorization", "Bearer " + idToken.toLatin1()},
                                         {"x-zembra-device-id", "installation-test"}};
    const Json body = tenantBody({{"displayName", "Banco"}, {"appVersion", "1.0.96"}});
    ASSERT_EQ(http->master(QStringLiteral("zembra_master_receive_heartbeat"), body, idToken).status, 200);
    PendingCall beat(backend->port(), QStringLiteral("/zembra_master_receive_heartbeat"), body, headers);
    ASSERT_FALSE(beat.answered(heldFor));
    HttpResult rows = masterCall("zembra_master_list_devices");
    std::string ownId;
    for (const Json& row : rows.body["devices"]) {
        if (row.value("displayName", "") == "Banco") {
            ownId = row.value("deviceId", "");
        }
    }
    ASSERT_FALSE(ownId.empty()) << rows.raw.toStdString();
    EXPECT_EQ(masterCall("zembra_master_claim_device", {{"deviceId", ownId}}).body.value("success", false), true);
    ASSERT_TRUE(beat.answered(atOnce));
    EXPECT_FALSE(beat.body().value("hostToken", "").empty()) << beat.body().dump();
}

class BackendHeldPullTest : public BackendHoldsTest {
public:
    void SetUp() override
    {
        BackendHoldsTest::SetUp();
        const HttpResult claimed = claim();
        ASSERT_EQ(claimed.body.value("success", false), true);
        sessionId = claimed.body["sessionId"];
        operatorToken = claimed.body["operatorToken"];
        hostToken = heartbeat(device).body.value("sessionToken", "");
        ASSERT_FALSE(hostToken.empty());
    }

    Json caller(const char* role) const
    {
        return {{"sessionId", sessionId},
                {"role", role},
                {"token", std::string(role) == "operator" ? operatorToken : hostToken}};
    }

    HttpResult push(const char* role, const char* type)
    {
        Json body = caller(role);
        body.update({{"kind", "sdp"}, {"payload", {{"type", type}, {"sdp", "v=0"}}}});
        return http->post(QStringLiteral("/zembra_signal_push"), body);
    }

    std::unique_ptr<PendingCall> pull(const char* role, std::int64_t sinceSeq)
    {
        Json body = caller(role);
        body["sinceSeq"] = sinceSeq;
        return std::make_unique<PendingCall>(backend->port(), QStringLiteral("/zembra_signal_pull"), body);
    }

    std::string sessionId;
    std::string operatorToken;
    std::string hostToken;
};

TEST_F(BackendHeldPullTest, PullWithNothingNewWaitsForTheOtherSide)
{
    auto waiting = pull("operator", 0);
    ASSERT_FALSE(waiting->answered(heldFor));
    // The caller's own signals are no news to it.
    ASSERT_EQ(push("operator", "answer").status, 200);
    ASSERT_FALSE(waiting->answered(heldFor));
    ASSERT_EQ(push("device", "offer").status, 200);
    ASSERT_TRUE(waiting->answered(atOnce));
    ASSERT_EQ(waiting->status(), 200);
    const Json events = waiting->body()["events"];
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["seq"], 2);
    EXPECT_EQ(events[0]["payload"]["type"], "offer");

    // Past the cursor: held again, and answered empty at the bound.
    auto next = pull("operator", 2);
    ASSERT_FALSE(next->answered(heldFor));
    ASSERT_TRUE(next->answered(signalHold + atOnce));
    EXPECT_GE(next->tookMs(), std::chrono::milliseconds(signalHold).count() - 500);
    EXPECT_EQ(next->status(), 200);
    EXPECT_EQ(next->body()["events"], Json::array());

    // Something already there is answered at once.
    auto behind = pull("operator", 1);
    EXPECT_TRUE(behind->answered(atOnce));
}

TEST_F(BackendHeldPullTest, APullKeepsItsBoundWhileAHeartbeatWaitsLonger)
{
    device = enroll(QStringLiteral("PC in attesa"));
    ASSERT_EQ(heartbeat(device).status, 200);
    auto beat = heldHeartbeat();
    auto empty = pull("operator", 0);
    ASSERT_TRUE(empty->answered(signalHold + atOnce));
    EXPECT_EQ(empty->body()["events"], Json::array());
    EXPECT_LT(empty->tookMs(), std::chrono::milliseconds(signalHold + heartbeatHold).count() / 2);
}

TEST_F(BackendHeldPullTest, HeldPullsEndWithTheSession)
{
    struct Case {
        const char* what;
        std::function<void(BackendHeldPullTest&)> end;
        const char* error;
    };
    const Case cases[] = {
        {"released by the operator",
         [](BackendHeldPullTest& t) {
             EXPECT_EQ(t.http->post(QStringLiteral("/zembra_session_release"), t.caller("operator")).status, 200);
         },
         "session_ended"},
        {"the receiver going offline",
         [](BackendHeldPullTest& t) {
             EXPECT_EQ(t.http->post(QStringLiteral("/zembra_device_go_offline"),
                                    {{"deviceId", t.device.id.toStdString()},
                                     {"deviceToken", t.device.token.toStdString()}})
                           .status,
                       200);
         },
         "session_ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto receiver = pull("device", 0);
        auto technician = pull("operator", 0);
        ASSERT_FALSE(receiver->answered(heldFor));
        c.end(*this);
        for (PendingCall* held : {receiver.get(), technician.get()}) {
            ASSERT_TRUE(held->answered(atOnce));
            EXPECT_EQ(held->status(), 410);
            EXPECT_EQ(held->body().value("error", ""), c.error);
        }
    }
}

TEST_F(BackendHeldPullTest, PullWithAWrongTokenIsRefusedAtOnce)
{
    Json body = caller("operator");
    body["token"] = hostToken;
    body["sinceSeq"] = 0;
    PendingCall wrong(backend->port(), QStringLiteral("/zembra_signal_pull"), body);
    ASSERT_TRUE(wrong.answered(atOnce));
    EXPECT_EQ(wrong.status(), 401);
}

TEST_F(BackendHoldsTest, HeldRequestsCountAsOpenConnections)
{
    BackendConfig config = BackendConfig::standard();
    config.arguments = {QStringLiteral("--heartbeat-hold"), QString::number(heartbeatHold.count()),
                        QStringLiteral("--max-peer-connections"), QStringLiteral("2")};
    startBackend(std::move(config));
    device = enroll();
    idToken = signInOperator();
    const QHostAddress peer(QStringLiteral("127.0.0.3"));
    ASSERT_EQ(postFrom("127.0.0.3", QStringLiteral("/zembra_device_heartbeat"), heartbeatBody()).status, 200);
    PendingCall first(backend->port(), QStringLiteral("/zembra_device_heartbeat"), heartbeatBody(), {}, peer);
    PendingCall second(backend->port(), QStringLiteral("/zembra_device_heartbeat"), heartbeatBody(), {}, peer);
    ASSERT_FALSE(first.answered(heldFor));
    ASSERT_FALSE(second.answered(100ms));
    PendingCall third(backend->port(), QStringLiteral("/health"), {}, {}, peer);
    ASSERT_TRUE(third.answered(atOnce));
    EXPECT_EQ(third.status(), 503);
    // Another address is not held back, and the held ones are answered by the news as ever.
    EXPECT_EQ(claim().body.value("success", false), true);
    EXPECT_TRUE(first.answered(atOnce));
    EXPECT_TRUE(second.answered(atOnce));
}

TEST_F(BackendHoldsTest, HeldRequestsAreReleasedWhenTheBackendStops)
{
    auto beat = heldHeartbeat();
    QElapsedTimer stopping;
    stopping.start();
    backend->stop();
    EXPECT_TRUE(beat->connection().waitClosed(atOnce));
    EXPECT_LT(stopping.elapsed(), std::chrono::milliseconds(atOnce).count());
}

TEST_F(BackendHoldsTest, NoHoldAnswersAtOnce)
{
    BackendConfig config = BackendConfig::standard();
    config.arguments = {QStringLiteral("--heartbeat-hold"), QStringLiteral("0"), QStringLiteral("--signal-hold"),
                        QStringLiteral("0")};
    startBackend(std::move(config));
    device = enroll();
    ASSERT_EQ(heartbeat(device).status, 200);
    auto beat = pacedHeartbeat();
    EXPECT_TRUE(beat->answered(atOnce));
    EXPECT_EQ(beat->status(), 200);
}

}  // namespace
}  // namespace zembra::test
