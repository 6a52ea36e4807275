// The backend's durable state: nothing confirmed is lost when the disk fills, nothing refused
// stays, and a JSON state file of earlier versions is taken in once.

#include "tests/backend/backend_fixture.h"
#include "tests/backend/stored_state.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

namespace zembra::test {
namespace {

class BackendStoreTest : public BackendFixture {
public:
    // Replaces any set-up of the fixture, so each test calls startBackend itself, once its config
    // and state file are ready.
    void SetUp() override {}

    // An empty generation or text is left out of the request, so this helper cannot send an empty
    // message, only a request without that key.
    HttpResult chat(const EnrolledDevice& device, const char* action, const std::string& generation = {},
                    const std::string& text = {})
    {
        Json body = {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()},
                     {"action", action}};
        if (!generation.empty()) {
            body["generation"] = generation;
        }
        if (!text.empty()) {
            body["text"] = text;
        }
        return http->post(QStringLiteral("/zembra_device_chat"), body);
    }

    // A reply without "devices" counts as 0: operator[] adds a null there, and a null has size 0.
    std::size_t listedDevices(const QString& idToken)
    {
        return http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken).body["devices"].size();
    }

    // Each test gets a directory of its own, which stays through its restarts, so a second start
    // finds what the first one left.
    QTemporaryDir dir;
};

TEST_F(BackendStoreTest, AFullDiskLosesNothingConfirmedAndKeepsNothingRefused)
{
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    // No file of the process may grow past this: the database soon cannot, as on a full disk.
    config.fileSizeLimitBytes = 384 * 1024;
    startBackend(config);
    const QString idToken = signInOperator();
    const EnrolledDevice device = enroll();
    const QString files = QStringLiteral("tenant-cloud/") + backend->tenantId() + QStringLiteral("/a.bin");
    const QString objects = QStringLiteral("/v0/b/zembra-local.appspot.com/o");
    // The object name goes in percent-encoded, each '/' as %2F: as a query value here, as one path
    // segment in the download.
    const QString upload = objects + QStringLiteral("?uploadType=media&name=") + QUrl::toPercentEncoding(files);
    const QString download = objects + QLatin1Char('/') + QUrl::toPercentEncoding(files) + QStringLiteral("?alt=media");
    // The device trades its id and token for a custom token, and that for the ID token which
    // authorizes the object requests.
    HttpResult minted = http->post(QStringLiteral("/zembra_device_create_cloud_auth_token"),
                                   {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}});
    const HttpResult cloud = http->post(customTokenPath, {{"token", minted.body["customToken"]}});
    const HttpClient::Headers authorization = {
        {"authorization", "Firebase " + QByteArray::fromStdString(cloud.body.value("idToken", ""))}};
    const QByteArray first(100 * 1024, 'a');
    ASSERT_EQ(http->send("POST", upload, authorization, first).status, 200);

    // A failed start ends the test here, because a null "generation" does not convert to a string
    // and throws.
    const std::string generation = chat(device, "start").body["generation"];
    int confirmed = 0;
    HttpResult refused;
    // Status 0 stands for "nothing refused yet": the loop ends at the first refusal, or after 400
    // messages if the limit never bites.
    for (int i = 0; i < 400 && refused.status == 0; ++i) {
        HttpResult sent = chat(device, "send", generation, std::string(1500, char('a' + i % 26)));
        if (sent.status == 200) {
            // The last acknowledged sequence also serves as the count of messages, which holds
            // because this generation is new and numbered from 1 without gaps.
            confirmed = sent.body["sequence"];
        } else {
            refused = sent;
        }
    }
    ASSERT_EQ(refused.failureText(), "HTTP 503: state_unavailable") << refused.raw.toStdString();
    // Without some messages accepted before the refusal, the checks for lost ones would prove
    // nothing.
    ASSERT_GT(confirmed, 10);
    // A refused change is not kept in memory either: not listed, not sent again, no ghost device.
    EXPECT_EQ(chat(device, "list", generation).body["total"], confirmed);
    // A small change may still fit where the message did not; either way the answer tells the truth.
    std::size_t devices = listedDevices(idToken);
    const HttpResult enrolment = http->post(QStringLiteral("/zembra_device_enroll_with_package"), enrolmentBody());
    if (enrolment.status == 200) {
        ++devices;
    } else {
        EXPECT_EQ(enrolment.failureText(), "HTTP 503: state_unavailable");
        EXPECT_FALSE(enrolment.body.contains("deviceToken"));
    }
    EXPECT_EQ(listedDevices(idToken), devices);
    // An overwrite that cannot be written leaves the previous object whole.
    EXPECT_EQ(http->send("POST", upload, authorization, QByteArray(512 * 1024, 'b')).status, 500);
    EXPECT_TRUE(http->send("GET", download, authorization).raw == first);
    // Each failure is a line, but a flood of them only a few.
    for (int i = 0; i < 30; ++i) {
        chat(device, "send", generation, "ancora");
    }
    // The count covers all output since the start, so the refusals further up share the 20 lines
    // with these 30 sends.
    EXPECT_LE(backend->errorOutput().count(QStringLiteral("cannot write state")), 20);

    // With room again, everything confirmed is there and the state takes changes as before.
    backend->stop();
    config.fileSizeLimitBytes.reset();
    startBackend(config);
    EXPECT_EQ(heartbeat(device).status, 200);
    const HttpResult listed = chat(device, "list", generation);
    EXPECT_EQ(listed.body["total"], confirmed);
    EXPECT_EQ(listed.body["messages"].back()["sequence"], confirmed);
    const QString signedIn = signInOperator();
    EXPECT_EQ(listedDevices(signedIn), devices);
    // The next number follows the last confirmed one, so refused sends have used up none.
    EXPECT_EQ(chat(device, "send", generation, "di nuovo").body["sequence"], confirmed + 1);
    expectNormalFlow(signedIn);
}

TEST_F(BackendStoreTest, AJsonStateFromBeforeIsMovedIntoTheDatabaseOnce)
{
    const QString token = QStringLiteral("token-of-the-old-device");
    // The old file holds only the SHA-256 of the token in hex. The heartbeat below sends the token
    // itself, so its success shows that the digest was carried over intact.
    auto digest = [](const QString& text) {
        return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().toStdString();
    };
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("backend-state.json"));
    // In nlohmann's initializer lists, a list made up only of pairs that begin with a string
    // becomes an object, any other an array. The additional braces around the device and the
    // messages therefore matter, and the empty refreshTokens needs Json::array().
    const Json earlier = {
        {"version", 1},
        {"devices",
         {{{"id", "olddevice0000000001"},
           {"tokenDigest", digest(token)},
           {"tenantId", config.tenants[0].id.toStdString()},
           {"packageId", config.packages[0].id.toStdString()},
           {"ownerUid", ""},
           {"installationDigest", ""},
           {"displayName", "PC di prima"},
           {"appVersion", "1.0.90"},
           {"deviceKind", "quick_support"},
           {"platform", "windows"},
           {"lastSeenMs", 1000},
           {"queueHidden", false},
           {"chat",
            {{"generation", "oldgeneration"},
             {"open", true},
             {"lastDeviceSeq", 2},
             {"lastOperatorSeq", 1},
             {"messages",
              {{{"sequence", 1}, {"senderRole", "operator"}, {"text", "Buongiorno"}, {"createdAtMs", 5}},
               {{"sequence", 2}, {"senderRole", "device"}, {"text", "Salve"}, {"createdAtMs", 6}}}}}}}}},
        {"refreshTokens", Json::array()}};
    {
        // The inner scope closes the file, which flushes QFile's buffer, before the backend reads
        // it.
        QFile file(config.statePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(earlier.dump()));
    }
    const EnrolledDevice old{QStringLiteral("olddevice0000000001"), token};
    // The first start finds 2 messages and its send gets sequence 3; the second finds 3 and gets
    // 4. A second import or a lost write would break these numbers.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        startBackend(config);
        const HttpResult beat = heartbeat(old, true);
        ASSERT_EQ(beat.status, 200) << beat.raw.toStdString();
        EXPECT_EQ(beat.body["displayName"], "PC di prima");
        EXPECT_EQ(beat.body["chatGeneration"], "oldgeneration");
        // The second start lists what the first one added, not the old file's messages again.
        const HttpResult listed = chat(old, "list", "oldgeneration");
        // Stops the test on a wrong size, before the lines below index into the array.
        ASSERT_EQ(listed.body["messages"].size(), std::size_t(2 + start)) << listed.raw.toStdString();
        EXPECT_EQ(listed.body["messages"][0]["text"], "Buongiorno");
        EXPECT_EQ(listed.body["messages"][1]["senderRole"], "device");
        EXPECT_EQ(chat(old, "send", "oldgeneration", "Ancora").body["sequence"], 3 + start);
        backend->stop();
        EXPECT_TRUE(QFile::exists(config.statePath + QStringLiteral(".migrated")));
        EXPECT_TRUE(QFile::exists(StoredState(config.statePath).databasePath()));
        if (start == 0) {
            // Moved aside; even when it shows up again the database stays what counts.
            EXPECT_FALSE(QFile::exists(config.statePath));
            // QFile::copy does not overwrite, so it succeeds only if the first start really moved
            // the old file away.
            ASSERT_TRUE(QFile::copy(config.statePath + QStringLiteral(".migrated"), config.statePath));
        }
    }
    // Two messages from the old file and one sent in each of the two starts.
    EXPECT_EQ(StoredState(config.statePath).integer("SELECT COUNT(*) FROM chat_messages"), 4);
}

TEST_F(BackendStoreTest, AStateFileOfAnotherKindIsRefusedAndLeftAlone)
{
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    {
        QFile file(config.statePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A well-formed file whose version is 7 instead of the 1 used above, so the refusal does
        // not come from broken JSON.
        file.write(R"({"version": 7, "devices": []})");
    }
    EXPECT_THROW(startBackend(config), std::runtime_error);
    EXPECT_TRUE(QFile::exists(config.statePath));
    // A missing database or table would give nullopt, which is not equal to 0. The check therefore
    // also shows that the refused start left a database with an empty devices table.
    EXPECT_EQ(StoredState(config.statePath).integer("SELECT COUNT(*) FROM devices"), 0);
}

}  // namespace
}  // namespace zembra::test
