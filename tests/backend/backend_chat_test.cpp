#include "tests/backend/backend_fixture.h"

namespace zembra::test {
namespace {

// Gives each test an enrolled device that has already sent a heartbeat, plus a signed-in operator,
// so the tests can begin with the conversation itself.
class BackendChatTest : public BackendFixture {
public:
    // The base SetUp comes first because the calls after it need a running backend. A failed
    // heartbeat is fatal here, and the test body is then not run.
    void SetUp() override
    {
        BackendFixture::SetUp();
        device = enroll();
        ASSERT_EQ(heartbeat(device, true).status, 200);
        idToken = signInOperator();
    }

    // Speaks as the device, which proves itself with its id and token in the body. An empty
    // generation is left out of the request, as "start" needs. A null text is left out too, but a
    // blank one is sent, which the refusal check for "   " depends on.
    HttpResult deviceChat(const char* action, const std::string& generation = {}, const char* text = nullptr)
    {
        Json body = {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()},
                     {"action", action}};
        if (!generation.empty()) {
            body["generation"] = generation;
        }
        if (text) {
            body["text"] = text;
        }
        return http->post(QStringLiteral("/zembra_device_chat"), body);
    }

    // Speaks as the operator, authorised by the ID token instead of a device token. The generation
    // is required here because this side joins a conversation and cannot start one.
    HttpResult operatorChat(const char* action, const std::string& generation, const char* text = nullptr)
    {
        Json body = tenantBody({{"deviceId", device.id.toStdString()}, {"action", action}, {"asReceiver", false},
                                {"generation", generation}});
        if (text) {
            body["text"] = text;
        }
        return http->master(QStringLiteral("zembra_master_device_chat"), body, idToken);
    }

    // Takes the first row, which is enough while the tenant holds the single device from SetUp.
    // The test that adds a second receiver searches the rows by id instead.
    Json deviceRow()
    {
        return http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken).body["devices"][0];
    }

    EnrolledDevice device;
    QString idToken;
};

// The operator's "Buongiorno" takes number 1 and the device's "Salve" number 2, since the counter
// is shared. The heartbeat therefore reports 1 as the last operator message and the device row
// reports 2 as the last device message.
TEST_F(BackendChatTest, ConversationIsNumberedAndReportedToBothSides)
{
    HttpResult started = deviceChat("start");
    ASSERT_EQ(started.status, 200) << started.raw.toStdString();
    const std::string generation = started.body["generation"];
    ASSERT_FALSE(generation.empty());
    EXPECT_EQ(started.body["lastSequence"], 0);
    // Starting again while it is open resumes the same conversation.
    EXPECT_EQ(deviceChat("start").body["generation"], generation);

    HttpResult beat = heartbeat(device, true);
    EXPECT_EQ(beat.body["chatHeartbeatSupported"], true);
    EXPECT_EQ(beat.body["chatGeneration"], generation);
    EXPECT_EQ(beat.body["chatLastOperatorSeq"], 0);
    EXPECT_EQ(deviceRow()["chatGeneration"], generation);

    ASSERT_EQ(operatorChat("send", generation, "Buongiorno").status, 200);
    EXPECT_EQ(heartbeat(device, true).body["chatLastOperatorSeq"], 1);
    HttpResult sent = deviceChat("send", generation, "Salve");
    ASSERT_EQ(sent.status, 200) << sent.raw.toStdString();
    EXPECT_EQ(sent.body["sequence"], 2);
    EXPECT_EQ(deviceRow()["chatLastDeviceSeq"], 2);

    HttpResult listed = operatorChat("list", generation);
    ASSERT_EQ(listed.status, 200) << listed.raw.toStdString();
    const Json messages = listed.body["messages"];
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["sequence"], 1);
    EXPECT_EQ(messages[0]["senderRole"], "operator");
    EXPECT_EQ(messages[0]["text"], "Buongiorno");
    EXPECT_EQ(messages[1]["sequence"], 2);
    EXPECT_EQ(messages[1]["senderRole"], "device");
    EXPECT_TRUE(messages[1]["createdAtMs"].is_number_integer());
    // Compares the whole array, so both sides must see the same order, numbers and timestamps.
    EXPECT_EQ(deviceChat("list", generation).body["messages"], messages);
    // A receiver resuming the conversation learns where it stood.
    HttpResult resumed = deviceChat("start");
    EXPECT_EQ(resumed.body["generation"], generation);
    EXPECT_EQ(resumed.body["lastSequence"], 2);

    // Blank and oversized messages are refused.
    EXPECT_EQ(deviceChat("send", generation, "   ").failureText(), "HTTP 400: invalid_request");
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // for the length of the call.
    EXPECT_EQ(operatorChat("send", generation, std::string(2001, 'x').c_str()).failureText(), "HTTP 400: invalid_request");
    // Only the receiver starts and closes conversations.
    EXPECT_EQ(operatorChat("close", generation).failureText(), "HTTP 400: invalid_action");
}

TEST_F(BackendChatTest, ListingsArePagesOfTheNewestWithTheTotal)
{
    const std::string generation = deviceChat("start").body["generation"];
    for (int i = 1; i <= 250; ++i) {
        ASSERT_EQ(deviceChat("send", generation, ("messaggio " + std::to_string(i)).c_str()).status, 200);
    }
    HttpResult newest = operatorChat("list", generation);
    ASSERT_EQ(newest.status, 200) << newest.raw.toStdString();
    EXPECT_EQ(newest.body["total"], 250);
    ASSERT_EQ(newest.body["messages"].size(), 200u);
    EXPECT_EQ(newest.body["messages"][0]["sequence"], 51);
    EXPECT_EQ(newest.body["messages"][199]["text"], "messaggio 250");
    EXPECT_EQ(newest.body["nextBeforeSequence"], 51);
    Json older = tenantBody({{"deviceId", device.id.toStdString()}, {"action", "list"}, {"asReceiver", false},
                             {"generation", generation}, {"beforeSequence", 51}});
    HttpResult page = http->master(QStringLiteral("zembra_master_device_chat"), older, idToken);
    ASSERT_EQ(page.body["messages"].size(), 50u) << page.raw.toStdString();
    EXPECT_EQ(page.body["messages"][0]["text"], "messaggio 1");
    EXPECT_FALSE(page.body.contains("nextBeforeSequence"));
    // A new conversation starts empty.
    ASSERT_EQ(deviceChat("close", generation).status, 200);
    const std::string next = deviceChat("start").body["generation"];
    EXPECT_EQ(deviceChat("list", next).body["total"], 0);
    EXPECT_EQ(deviceChat("start").body["lastSequence"], 0);
}

TEST_F(BackendChatTest, TextsWithControlOrFormatCharactersAreRefused)
{
    const std::string generation = deviceChat("start").body["generation"];
    for (const char* text : {"ciao\xE2\x80\xAE" "cba", "a\x01", "a\rb", "a\xE2\x80\x8F" "b", "a\xE2\x80\xA8" "b"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(deviceChat("send", generation, text).failureText(), "HTTP 400: invalid_request");
        EXPECT_EQ(operatorChat("send", generation, text).failureText(), "HTTP 400: invalid_request");
    }
    // Several lines are one message.
    EXPECT_EQ(deviceChat("send", generation, "prima riga\nseconda riga").status, 200);
    EXPECT_EQ(operatorChat("list", generation).body["total"], 1);
}

// Tells two reasons for a 410 apart. While no conversation is open the closed one answers
// chat_closed; once a second has started, the first answers chat_replaced.
TEST_F(BackendChatTest, AStaleGenerationAnswers410)
{
    const std::string first = deviceChat("start").body["generation"];
    ASSERT_EQ(deviceChat("close", first).status, 200);
    EXPECT_EQ(operatorChat("list", first).failureText(), "HTTP 410: chat_closed");
    EXPECT_EQ(deviceRow()["chatGeneration"], "");

    const std::string second = deviceChat("start").body["generation"];
    ASSERT_NE(second, first);
    // The new conversation must start with an empty list, not with the messages of the earlier one
    // and not with null.
    EXPECT_EQ(operatorChat("list", second).body["messages"], Json::array());
    EXPECT_EQ(operatorChat("send", first, "vecchia").failureText(), "HTTP 410: chat_replaced");
    EXPECT_EQ(deviceChat("list", first).failureText(), "HTTP 410: chat_replaced");
    EXPECT_EQ(deviceChat("send", "made-up", "ciao").status, 410);
}

// The key must be absent before the claim, not merely empty, and afterwards must carry the id that
// the claim returned.
TEST_F(BackendChatTest, ListingHintsTheAssignedSession)
{
    const std::string generation = deviceChat("start").body["generation"];
    EXPECT_FALSE(deviceChat("list", generation).body.contains("assignedSessionId"));
    HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"),
                                    tenantBody({{"deviceId", device.id.toStdString()}}), idToken);
    ASSERT_EQ(claim.body["success"], true) << claim.raw.toStdString();
    EXPECT_EQ(deviceChat("list", generation).body["assignedSessionId"], claim.body["sessionId"]);
}

// The receiver here is a member on an installation, not an enrolled device, so its identity comes
// from the ID token and the installation header. Either one alone must not be enough.
TEST_F(BackendChatTest, MasterConsoleReceiverSpeaksOnlyForItself)
{
    const Json beatBody = tenantBody({{"displayName", "Postazione master"}, {"appVersion", "1.0.96"}, {"chatHeartbeat", true}});
    HttpResult beat = http->master(QStringLiteral("zembra_master_receive_heartbeat"), beatBody, idToken);
    ASSERT_EQ(beat.status, 200) << beat.raw.toStdString();
    const std::string ownId = beat.body["deviceId"];
    EXPECT_EQ(beat.body["displayName"], "Postazione master");
    // Present but empty while no operator has claimed the receiver; the same field is checked
    // again after the claim.
    EXPECT_EQ(beat.body["hostToken"], "");
    EXPECT_EQ(beat.body["chatHeartbeatSupported"], true);
    // The same member on the same installation is the same receiver; its heartbeat renames it.
    Json renamed = beatBody;
    // Works on a copy, so the later heartbeat can send beatBody with its first name.
    renamed["displayName"] = "Postazione rinominata";
    HttpResult again = http->master(QStringLiteral("zembra_master_receive_heartbeat"), renamed, idToken);
    EXPECT_EQ(again.body["deviceId"], ownId);
    EXPECT_EQ(again.body["displayName"], "Postazione rinominata");

    // Like operatorChat but with asReceiver set, and with the device id and installation open to
    // choice so that a mismatch can be produced.
    auto receiverChat = [&](const std::string& deviceId, const char* action, const std::string& generation,
                            const QByteArray& installation) {
        Json body = tenantBody({{"deviceId", deviceId}, {"action", action}, {"asReceiver", true}});
        if (!generation.empty()) {
            body["generation"] = generation;
        }
        return http->master(QStringLiteral("zembra_master_device_chat"), body, idToken, installation);
    };
    // The heartbeats name no installation, so this text has to equal the one the client sends by
    // default.
    HttpResult started = receiverChat(ownId, "start", {}, "installation-test");
    ASSERT_EQ(started.status, 200) << started.raw.toStdString();
    // The enrolled device belongs to the same tenant, yet this member may not act as it.
    EXPECT_EQ(receiverChat(device.id.toStdString(), "start", {}, "installation-test").failureText(),
              "HTTP 403: forbidden");
    EXPECT_EQ(receiverChat(ownId, "list", started.body["generation"], "another-installation").failureText(),
              "HTTP 403: forbidden");

    // Another operator claims it like any receiver; its heartbeat then carries the session token.
    HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"), tenantBody({{"deviceId", ownId}}), idToken);
    ASSERT_EQ(claim.body["success"], true) << claim.raw.toStdString();
    beat = http->master(QStringLiteral("zembra_master_receive_heartbeat"), beatBody, idToken);
    EXPECT_EQ(beat.body["assignedSessionId"], claim.body["sessionId"]);
    EXPECT_FALSE(beat.body.value("hostToken", "").empty());

    // The body names no device: the backend finds the receiver from the caller's identity.
    ASSERT_EQ(http->master(QStringLiteral("zembra_master_receive_go_offline"), tenantBody(), idToken).status, 200);
    const Json rows = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken).body["devices"];
    for (const Json& row : rows) {
        if (row["deviceId"] == ownId) {
            EXPECT_EQ(row["online"], false);
            // Going offline must also release the session that the claim above opened.
            EXPECT_EQ(row["busy"], false);
        }
    }
}

}  // namespace
}  // namespace zembra::test
