#include "tests/backend/backend_fixture.h"
#include "tests/backend/stored_state.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

namespace zembra::test {
namespace {

using BackendFlowTest = BackendFixture;

// Builds the body shared by the session endpoints. The token must belong to `role`: the operator's
// comes from the claim reply, the device's from a heartbeat after the claim.
Json sessionBody(const QString& sessionId, const char* role, const QString& token, Json extra = Json::object())
{
    Json body = {{"sessionId", sessionId.toStdString()}, {"role", role}, {"token", token.toStdString()}};
    body.update(extra);
    return body;
}

// Keeps the order of the reply, so comparing the result with a vector checks both which events
// came and how they were sorted. Use it on a successful pull: `pull` is const, so a missing
// "events" key cannot be created on access.
std::vector<std::int64_t> sequences(const HttpResult& pull)
{
    std::vector<std::int64_t> seqs;
    for (const Json& event : pull.body["events"]) {
        seqs.push_back(event["seq"].get<std::int64_t>());
    }
    return seqs;
}

TEST_F(BackendFlowTest, EnrolHeartbeatClaimSignalAndRelease)
{
    const EnrolledDevice device = enroll();
    ASSERT_FALSE(device.id.isEmpty());
    ASSERT_FALSE(device.token.isEmpty());

    HttpResult beat = heartbeat(device);
    ASSERT_EQ(beat.status, 200) << beat.raw.toStdString();
    EXPECT_EQ(beat.body["deviceId"], device.id.toStdString());
    EXPECT_EQ(beat.body["tenantId"], backend->tenantId().toStdString());
    EXPECT_EQ(beat.body["tenantName"], backend->tenantName().toStdString());
    EXPECT_EQ(beat.body["cloudAccessEnabled"], true);
    EXPECT_EQ(beat.body["shutdownRequested"], false);
    // Before the claim these optional keys must be absent altogether; a null or empty value would
    // fail here.
    EXPECT_FALSE(beat.body.contains("assignedSessionId"));
    EXPECT_FALSE(beat.body.contains("chatGeneration"));

    const QString idToken = signInOperator();
    HttpResult list = http->master(QStringLiteral("zembra_master_list_devices"),
                                   tenantBody({{"deviceKind", "quick_support"}}), idToken);
    ASSERT_EQ(list.status, 200) << list.raw.toStdString();
    ASSERT_EQ(list.body["devices"].size(), 1u);
    const Json row = list.body["devices"][0];
    EXPECT_EQ(row["deviceId"], device.id.toStdString());
    EXPECT_EQ(row["displayName"], "PC abc");
    EXPECT_EQ(row["online"], true);
    EXPECT_EQ(row["busy"], false);
    EXPECT_EQ(row["platform"], "macos");

    HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"),
                                    tenantBody({{"deviceId", device.id.toStdString()}}), idToken);
    ASSERT_EQ(claim.status, 200) << claim.raw.toStdString();
    const QString sessionId = QString::fromStdString(claim.body["sessionId"]);
    const QString operatorToken = QString::fromStdString(claim.body["operatorToken"]);
    EXPECT_EQ(claim.body["hostDisplayName"], "PC abc");

    // The claim itself tells the device nothing. It learns of the session from its next heartbeat,
    // which brings the session id and a token of its own.
    beat = heartbeat(device);
    ASSERT_EQ(beat.body["assignedSessionId"], sessionId.toStdString());
    const QString hostToken = QString::fromStdString(beat.body["sessionToken"]);
    ASSERT_FALSE(hostToken.isEmpty());
    // Each side has its own token, so neither can be used to speak as the other.
    EXPECT_NE(hostToken, operatorToken);
    list = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody({{"deviceKind", "quick_support"}}),
                        idToken);
    EXPECT_EQ(list.body["devices"][0]["busy"], true);

    // Both sides push in turns; each pull yields only the other side's events, in order.
    auto push = [&](const char* role, const QString& token, const char* kind, Json payload) {
        HttpResult reply = http->post(QStringLiteral("/zembra_signal_push"),
                                      sessionBody(sessionId, role, token, {{"kind", kind}, {"payload", payload}}));
        EXPECT_EQ(reply.status, 200) << reply.raw.toStdString();
        // A reply without "seq" gives 0, which the later check that the first number is above 0
        // turns into a failure.
        return reply.body.value("seq", std::int64_t(0));
    };
    auto pull = [&](const char* role, const QString& token, std::int64_t since) {
        return http->post(QStringLiteral("/zembra_signal_pull"), sessionBody(sessionId, role, token, {{"sinceSeq", since}}));
    };
    // The two sides alternate on purpose: with one sequence shared by the whole session, the
    // numbers must rise across both senders and each side's pull must show gaps.
    const std::int64_t offer = push("device", hostToken, "sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}});
    const std::int64_t answer = push("operator", operatorToken, "sdp", {{"type", "answer"}, {"sdp", "v=0\r\n"}});
    const std::int64_t candidate = push("device", hostToken, "ice",
                                        {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                                         {"sdpMid", "0"},
                                         {"sdpMLineIndex", 0}});
    const std::int64_t chat = push("operator", operatorToken, "chat", {{"id", "operator_1_0"}, {"text", "Ciao"}});
    EXPECT_GT(offer, 0);
    EXPECT_LT(offer, answer);
    EXPECT_LT(answer, candidate);
    EXPECT_LT(candidate, chat);

    HttpResult operatorPull = pull("operator", operatorToken, 0);
    ASSERT_EQ(operatorPull.status, 200) << operatorPull.raw.toStdString();
    // If the four pushes were numbered 1 to 4, the operator would get 1 and 3 here, without its
    // own answer at 2.
    EXPECT_EQ(sequences(operatorPull), (std::vector<std::int64_t>{offer, candidate}));
    EXPECT_EQ(operatorPull.body["events"][0]["kind"], "sdp");
    EXPECT_EQ(operatorPull.body["events"][0]["payload"]["type"], "offer");
    EXPECT_EQ(operatorPull.body["events"][1]["payload"]["sdpMLineIndex"], 0);
    // `sinceSeq` is exclusive. With the same numbering, a pull since 1 yields 3 alone, and a pull
    // since 3 yields nothing, because event 4 is the operator's own.
    EXPECT_EQ(sequences(pull("operator", operatorToken, offer)), (std::vector<std::int64_t>{candidate}));
    EXPECT_TRUE(sequences(pull("operator", operatorToken, candidate)).empty());

    HttpResult devicePull = pull("device", hostToken, 0);
    EXPECT_EQ(sequences(devicePull), (std::vector<std::int64_t>{answer, chat}));
    EXPECT_EQ(devicePull.body["events"][1]["payload"]["text"], "Ciao");

    HttpResult turn = http->post(QStringLiteral("/zembra_session_turn_credentials"),
                                 sessionBody(sessionId, "operator", operatorToken));
    ASSERT_EQ(turn.status, 200);
    // Under the standard configuration the call succeeds with an empty array, so a client can use
    // the list without treating this as an error.
    EXPECT_EQ(turn.body["iceServers"], Json::array());

    HttpResult release = http->post(QStringLiteral("/zembra_session_release"),
                                    sessionBody(sessionId, "operator", operatorToken));
    ASSERT_EQ(release.status, 200) << release.raw.toStdString();
    EXPECT_EQ(release.body["success"], true);

    // The other side learns of the end from its next call; the device is free again.
    EXPECT_EQ(pull("device", hostToken, 0).failureText(), "HTTP 410: session_ended");
    // The ended session must be gone from the heartbeat too, otherwise the device would try to
    // join it again.
    beat = heartbeat(device);
    EXPECT_FALSE(beat.body.contains("assignedSessionId"));
    list = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody({{"deviceKind", "quick_support"}}),
                        idToken);
    EXPECT_EQ(list.body["devices"][0]["busy"], false);
    // A retried release is answered as done.
    EXPECT_EQ(http->post(QStringLiteral("/zembra_session_release"), sessionBody(sessionId, "device", hostToken)).status,
              200);
}

TEST_F(BackendFlowTest, PackageSyncAndPlainHostHeartbeat)
{
    const EnrolledDevice device = enroll();
    HttpResult synced = http->post(QStringLiteral("/zembra_device_sync_deployment_package"),
                                   {{"deviceId", device.id.toStdString()},
                                    {"deviceToken", device.token.toStdString()},
                                    {"packageId", backend->packageId().toStdString()},
                                    {"packageToken", backend->packageToken().toStdString()}});
    EXPECT_EQ(synced.status, 200) << synced.raw.toStdString();
    EXPECT_EQ(synced.body["success"], true);

    // A receiver without enrolment is answered, but belongs to no tenant and gets no session token.
    HttpResult plain = http->post(QStringLiteral("/zembra_host_heartbeat"), {{"hostId", "host-1"}, {"displayName", " PC "}});
    ASSERT_EQ(plain.status, 200) << plain.raw.toStdString();
    EXPECT_EQ(plain.body["hostId"], "host-1");
    // The name was sent as " PC " and comes back trimmed.
    EXPECT_EQ(plain.body["displayName"], "PC");
    EXPECT_EQ(plain.body["hostToken"], "");
    EXPECT_EQ(plain.body["tenantId"], "");
    EXPECT_FALSE(plain.body.contains("assignedSessionId"));
    HttpResult list = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), signInOperator());
    // The one row is the enrolled device, which is listed although it has sent no heartbeat. The
    // plain host has no tenant and must not add a second row.
    EXPECT_EQ(list.body["devices"].size(), 1u);
}

TEST_F(BackendFlowTest, SecretsNeverReachTheLog)
{
    const EnrolledDevice device = enroll();
    const QString idToken = signInOperator();
    // The claim supplies an operator token, so that a session secret is among those searched for.
    const HttpResult claim = claimOnline(device, idToken);
    ASSERT_EQ(claim.body.value("success", false), true);
    // Failing calls are logged; make some with every kind of secret in them.
    http->post(QStringLiteral("/zembra_device_heartbeat"),
               {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString() + "x"}});
    // The operator's token is sent under the device role, so the call is refused while carrying a
    // real secret.
    http->post(QStringLiteral("/zembra_signal_pull"),
               {{"sessionId", claim.body.value("sessionId", "")}, {"role", "device"},
                {"token", claim.body.value("operatorToken", "")}});
    // The API key travels in the query string, so this call checks that logged request paths do
    // not expose it. It has its own value to make it easy to find in the log.
    http->post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=secret-key"),
               {{"email", backend->operatorEmail().toStdString()}, {"password", "wrong"}});
    // The process is stopped first, so the log is searched once no more output can be added.
    backend->stop();
    const QString log = backend->errorOutput();
    // An empty log would pass every search below without proving anything.
    EXPECT_FALSE(log.isEmpty());
    for (const QString& secret : {backend->packageToken(), device.token, backend->operatorPassword(), idToken,
                                  QString::fromStdString(claim.body["operatorToken"]),
                                  QStringLiteral("secret-key")}) {
        EXPECT_FALSE(log.contains(secret)) << "leaked in: " << log.toStdString();
    }
}

// A backend with `turn`, and one enrolled device that the operator has claimed.
struct ClaimedDevice {
    // The process and client are held by pointer, so references to them stay valid when the struct
    // is moved. The client is declared second and is destroyed first.
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<HttpClient> http;
    // Holds id, token and display name in the form of a heartbeat body, so a test can post it
    // unchanged.
    Json device;
    // The raw reply, not checked when it is made; a test asserts its status before reading the
    // session id or token.
    HttpResult claim;
};

// Repeats the fixture's enrol, heartbeat, sign-in and claim steps without a fixture, because the
// TURN settings must be in the configuration before the process starts.
ClaimedDevice claimedDeviceWithTurn(BackendTurn turn)
{
    BackendConfig config = BackendConfig::standard();
    config.turn = std::move(turn);
    ClaimedDevice claimed;
    claimed.backend = BackendProcess::start(config);
    claimed.http = std::make_unique<HttpClient>(claimed.backend->baseUrl());
    HttpClient& http = *claimed.http;
    const BackendProcess& backend = *claimed.backend;
    HttpResult enrolled = http.post(QStringLiteral("/zembra_device_enroll_with_package"),
                                    {{"packageId", backend.packageId().toStdString()},
                                     {"packageToken", backend.packageToken().toStdString()},
                                     {"displayName", "PC turn"}});
    claimed.device = {{"deviceId", enrolled.body["deviceId"]}, {"deviceToken", enrolled.body["deviceToken"]},
                      {"displayName", "PC turn"}};
    // Brings the device online before the claim. The session token is not available yet; a test
    // that needs it sends another heartbeat.
    EXPECT_EQ(http.post(QStringLiteral("/zembra_device_heartbeat"), claimed.device).status, 200);
    HttpResult signedIn =
        http.post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=k"),
                  {{"email", backend.operatorEmail().toStdString()}, {"password", backend.operatorPassword().toStdString()}});
    claimed.claim = http.master(QStringLiteral("zembra_master_claim_device"),
                                {{"tenantId", backend.tenantId().toStdString()}, {"deviceId", claimed.device["deviceId"]}},
                                QString::fromStdString(signedIn.body["idToken"]));
    return claimed;
}

// Checks the credentials by computing them again from the shared secret: the username is
// "expiry:name", and the password is the Base64 of its HMAC-SHA1. A TURN server that knows the
// secret can do the same and needs no user list.
TEST(BackendTurnTest, CredentialsHaveTheTurnRestForm)
{
    BackendTurn servers{.urls = {QStringLiteral("turn:127.0.0.1:3478?transport=udp"),
                                 QStringLiteral("turn:127.0.0.1:3478?transport=tcp")},
                        .secret = QStringLiteral("turn-shared-secret"),
                        .ttlSeconds = 600};
    ClaimedDevice claimed = claimedDeviceWithTurn(std::move(servers));
    HttpClient& http = *claimed.http;
    const HttpResult& claim = claimed.claim;
    ASSERT_EQ(claim.status, 200) << claim.raw.toStdString();

    // The backend reads the clock somewhere between these two readings, so the expiry is checked
    // against a range. With readings of 1000 and 1001 and a lifetime of 600 seconds, 1600 and 1601
    // are both right.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    HttpResult turn = http.post(QStringLiteral("/zembra_session_turn_credentials"),
                                {{"sessionId", claim.body["sessionId"]}, {"role", "operator"},
                                 {"token", claim.body["operatorToken"]}});
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(turn.status, 200) << turn.raw.toStdString();
    // Both URLs share one entry, since the same username and credential serve UDP and TCP.
    ASSERT_EQ(turn.body["iceServers"].size(), 1u);
    const Json server = turn.body["iceServers"][0];
    EXPECT_EQ(server["urls"], Json::array({"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));

    const QString username = QString::fromStdString(server["username"]);
    // The digits end at the first colon, so the rest may contain further colons. It must not be
    // empty.
    const auto match = QRegularExpression(QStringLiteral("^(\\d+):(.+)$")).match(username);
    ASSERT_TRUE(match.hasMatch()) << username.toStdString();
    const qint64 expiry = match.captured(1).toLongLong();
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, after + 600);
    // The message is the whole username, expiry included, so changing the expiry would make the
    // credential wrong. The secret is the HMAC key and is the second argument.
    const QByteArray expected =
        QMessageAuthenticationCode::hash(username.toUtf8(), "turn-shared-secret", QCryptographicHash::Sha1).toBase64();
    EXPECT_EQ(QByteArray::fromStdString(server["credential"]), expected);
}

// A port free for both UDP and TCP on loopback, as coturn listens on both.
quint16 freeTurnPort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Port 0 lets the system choose a free UDP port, and TCP then tries the same number. If
        // that is taken, both sockets close at the end of the pass and the next pass gets a new
        // choice.
        QUdpSocket udp;
        if (!udp.bind(QHostAddress::LocalHost, 0)) {
            continue;
        }
        QTcpServer tcp;
        if (tcp.listen(QHostAddress::LocalHost, udp.localPort())) {
            // Returning destroys both sockets, which releases the port for coturn to bind.
            return udp.localPort();
        }
    }
    // 0 is not a usable port and means that all 20 attempts failed; the caller asserts against it.
    return 0;
}

// One TURN allocation with the given credentials through coturn's own test client.
int allocate(quint16 port, const QString& username, const QString& credential)
{
    // Returns the client's exit code, where 0 means that the server accepted the credentials. A
    // client that cannot start, crashes or runs too long gives -1, so those cases are not mistaken
    // for success.
    QProcess client;
    client.start(QStringLiteral("turnutils_uclient"),
                 {QStringLiteral("-u"), username, QStringLiteral("-w"), credential, QStringLiteral("-p"),
                  QString::number(port), QStringLiteral("-n"), QStringLiteral("0"), QStringLiteral("-y"),
                  QStringLiteral("-c"), QStringLiteral("127.0.0.1")});
    // The client runs its (empty) exchange for about five seconds after allocating.
    if (!client.waitForFinished(30000)) {
        client.kill();
        // Waits for the killed client to exit, so that no running process is left when `client` is
        // destroyed.
        client.waitForFinished();
        return -1;
    }
    return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
}

// Has a real TURN server judge the backend's credentials, so agreement does not rest on this
// code's own HMAC calculation. It needs both coturn programs on the PATH and is skipped without
// them.
TEST(BackendTurnTest, CoturnAcceptsTheCredentials)
{
    if (QStandardPaths::findExecutable(QStringLiteral("turnserver")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("turnutils_uclient")).isEmpty()) {
        GTEST_SKIP() << "coturn is not installed";
    }
    QTemporaryDir dir;
    const quint16 port = freeTurnPort();
    ASSERT_NE(port, 0);
    // The same string goes to coturn and to the backend. It is their only link: neither asks the
    // other whether a user is valid.
    const QString secret = QStringLiteral("coturn-test-secret");
    QProcess turn;
    turn.setStandardOutputFile(dir.filePath(QStringLiteral("turn.log")));
    turn.setStandardErrorFile(dir.filePath(QStringLiteral("turn.log")));
    turn.start(QStringLiteral("turnserver"),
               {QStringLiteral("-n"), QStringLiteral("--use-auth-secret"), QStringLiteral("--static-auth-secret=") + secret,
                QStringLiteral("--realm=zembra.test"), QStringLiteral("--listening-ip=127.0.0.1"),
                QStringLiteral("--relay-ip=127.0.0.1"), QStringLiteral("--listening-port=%1").arg(port),
                QStringLiteral("--no-tls"), QStringLiteral("--no-dtls"), QStringLiteral("--no-cli"),
                QStringLiteral("--allow-loopback-peers"), QStringLiteral("--log-file=stdout"),
                QStringLiteral("--pidfile=") + dir.filePath(QStringLiteral("turn.pid")),
                QStringLiteral("--db=") + dir.filePath(QStringLiteral("turn.db"))});
    ASSERT_TRUE(turn.waitForStarted());
    // Stops the server on every way out of the test, including an ASSERT that returns early.
    // `stop` is declared after `turn` and `dir`, so it runs before the process object is destroyed
    // and the directory is removed.
    struct Stop {
        QProcess& process;
        ~Stop()
        {
            process.terminate();
            // The server gets three seconds to end by itself before it is killed; both paths wait
            // for the exit.
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    } stop{turn};
    // coturn opens its sockets right after start; give it a moment before the first allocation.
    spin(std::chrono::milliseconds(500));

    ClaimedDevice claimed = claimedDeviceWithTurn(
        BackendTurn{.urls = {QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port)}, .secret = secret, .ttlSeconds = 600});
    HttpClient& http = *claimed.http;
    const HttpResult& claim = claimed.claim;
    const Json& device = claimed.device;
    // This is the first heartbeat after the claim, so its reply carries the device's session
    // token. The other TURN test asks as the operator; this one covers the device role.
    const std::string hostToken = http.post(QStringLiteral("/zembra_device_heartbeat"), device).body["sessionToken"];
    HttpResult turnReply = http.post(QStringLiteral("/zembra_session_turn_credentials"),
                                     {{"sessionId", claim.body["sessionId"]}, {"role", "device"}, {"token", hostToken}});
    ASSERT_EQ(turnReply.status, 200) << turnReply.raw.toStdString();
    const Json server = turnReply.body["iceServers"][0];
    const QString username = QString::fromStdString(server["username"]);
    const QString credential = QString::fromStdString(server["credential"]);

    EXPECT_EQ(allocate(port, username, credential), 0);
    // One added character must be enough for a refusal. Without this check, a server that accepts
    // anyone would pass the line above.
    EXPECT_NE(allocate(port, username, credential + QStringLiteral("x")), 0);
}

TEST(BackendStateTest, DevicesSurviveARestartAndRetireWithTheirPackage)
{
    QTemporaryDir dir;
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    Json device;
    {
        auto backend = BackendProcess::start(config);
        HttpClient http(backend->baseUrl());
        HttpResult enrolled = http.post(QStringLiteral("/zembra_device_enroll_with_package"),
                                        {{"packageId", backend->packageId().toStdString()},
                                         {"packageToken", backend->packageToken().toStdString()},
                                         {"displayName", "PC persistente"}});
        device = {{"deviceId", enrolled.body["deviceId"]}, {"deviceToken", enrolled.body["deviceToken"]}};
        Json rename = device;
        rename["displayName"] = "  Ufficio  ";
        HttpResult renamed = http.post(QStringLiteral("/zembra_device_rename"), rename);
        EXPECT_EQ(renamed.body["displayName"], "Ufficio");
    }
    const StoredState state(config.statePath);
    const QByteArray stored = state.rawBytes();
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_FALSE(stored.contains(QByteArray::fromStdString(device["deviceToken"].get<std::string>())));
    EXPECT_EQ(QFile::permissions(state.databasePath()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());

    {
        auto backend = BackendProcess::start(config);
        HttpClient http(backend->baseUrl());
        Json beat = device;
        beat["displayName"] = "Utente 1234";
        HttpResult reply = http.post(QStringLiteral("/zembra_device_heartbeat"), beat);
        ASSERT_EQ(reply.status, 200) << reply.raw.toStdString();
        // The backend's name wins over the generic one a restarted receiver sends.
        EXPECT_EQ(reply.body["displayName"], "Ufficio");
    }
    // The package is withdrawn from the tenant: its devices are no longer active.
    BackendConfig withdrawn = config;
    withdrawn.packages = {{.id = QStringLiteral("package-other"), .token = QStringLiteral("other-token"),
                           .tenantId = config.tenants.front().id}};
    auto backend = BackendProcess::start(withdrawn);
    HttpClient http(backend->baseUrl());
    Json beat = device;
    beat["displayName"] = "PC";
    EXPECT_EQ(http.post(QStringLiteral("/zembra_device_heartbeat"), beat).failureText(), "HTTP 403: device_not_active");
}

// Covers a rename made on the operator's side, while the state test covers one made by the device
// itself.
TEST_F(BackendFlowTest, OperatorRenameReachesTheReceiver)
{
    const EnrolledDevice device = enroll();
    HttpResult renamed = http->master(QStringLiteral("zembra_master_rename_device"),
                                      tenantBody({{"deviceId", device.id.toStdString()}, {"displayName", "Reception"}}),
                                      signInOperator());
    ASSERT_EQ(renamed.status, 200) << renamed.raw.toStdString();
    // The receiver's heartbeat still carries its old name; the reply brings the new one.
    EXPECT_EQ(heartbeat(device).body["displayName"], "Reception");
}

TEST_F(BackendFlowTest, QueueRemovalShutsAnOnlineReceiverDownOnce)
{
    const EnrolledDevice device = enroll();
    // The device must be online when it is removed, since the test expects the removal to ask a
    // running receiver to close.
    ASSERT_EQ(heartbeat(device).status, 200);
    const QString idToken = signInOperator();
    HttpResult removed = http->master(QStringLiteral("zembra_master_remove_device_from_queue"),
                                      tenantBody({{"deviceId", device.id.toStdString()}}), idToken);
    ASSERT_EQ(removed.status, 200) << removed.raw.toStdString();
    EXPECT_EQ(removed.body["shutdownRequested"], true);

    HttpResult list = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken);
    // Removal hides the device but does not delete it: the row is still listed, now with a flag.
    EXPECT_EQ(list.body["devices"][0]["queueHidden"], true);
    // This heartbeat collects the pending shutdown request, so the calls from here on depend on
    // their order.
    EXPECT_EQ(heartbeat(device).body["shutdownRequested"], true);
    // Although the device has just been heard from, it must show as offline, because that
    // heartbeat told it to close.
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken)
                  .body["devices"][0]["online"],
              false);

    // Reopened, the receiver is back in the queue and is not told to close again.
    HttpResult back = heartbeat(device);
    // The request was used up by the previous heartbeat. This one counts as a fresh start and also
    // clears the hidden flag, which the list below confirms.
    EXPECT_EQ(back.body["shutdownRequested"], false);
    list = http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken);
    EXPECT_EQ(list.body["devices"][0]["queueHidden"], false);
    EXPECT_EQ(list.body["devices"][0]["online"], true);
}

}  // namespace
}  // namespace zembra::test
