/*
 * Pushes a running backend past its limits on signal bytes, enrolments, receivers, sign-in
 * attempts, token lifetimes and display names, and checks both the refusal and what goes on
 * working beside it. The tests share the fixture's backend and http client; one that needs other
 * settings edits a copy of the standard configuration and calls startBackend before its first
 * request. Floods run through acceptedUntilRefused, which counts the accepted calls and keeps the
 * reply that ended the run. Where persistence matters, a state file in a temporary folder is read
 * directly or carried over a restart. Each test closes with expectNormalFlow, so a limit that also
 * blocked ordinary use would fail it.
 */
#include "tests/backend/backend_fixture.h"
#include "tests/backend/raw_http_connection.h"
#include "tests/backend/stored_state.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

using BackendLimitsTest = BackendFixture;

// Gives the text under error.message, or "" when the body is not an object or holds no error
// object. The checks run left to right because indexing a const Json by a missing key is
// undefined, so contains has to come before the lookup.
std::string signInMessage(const HttpResult& reply)
{
    return reply.body.is_object() && reply.body.contains("error") && reply.body["error"].is_object()
               ? reply.body["error"].value("message", "")
               : "";
}

// Compares the start of the message only, so a reply that adds an explanation after the code still
// counts as held.
bool tooManyAttempts(const std::string& message)
{
    return message.starts_with("TOO_MANY_ATTEMPTS_TRY_LATER");
}

// Trades the refresh token of an earlier sign-in reply for a new answer. The reply must hold
// refreshToken, since a const Json is indexed here without a check. It takes password and
// custom-token sign-ins alike, and the saved reply is not changed, so the same token can be
// presented again later.
HttpResult refresh(HttpClient& http, const Json& signedIn)
{
    return http.post(refreshPath, {{"grant_type", "refresh_token"}, {"refresh_token", signedIn["refreshToken"]}});
}

// Makes `call(i)` for i = 0, 1, ... until it is refused or `attempts` were made.
struct Acceptance {
    int accepted = 0;
    // Stays default-constructed when no call was refused. Tests therefore compare its failureText
    // with the expected 429 before they rely on the count.
    HttpResult refused;
};

// Ends at the first status other than 200, whatever the cause, so a broken request also ends the
// run and only the refusal's text tells the two apart. The index lets a caller vary the address or
// header from one call to the next.
Acceptance acceptedUntilRefused(int attempts, const std::function<HttpResult(int)>& call)
{
    Acceptance result;
    for (int i = 0; i < attempts; ++i) {
        HttpResult reply = call(i);
        if (reply.status != 200) {
            result.refused = std::move(reply);
            break;
        }
        ++result.accepted;
    }
    return result;
}

TEST_F(BackendLimitsTest, SignalsAreBoundedInBytesPerSession)
{
    const EnrolledDevice device = enroll();
    const QString idToken = signInOperator();
    const HttpResult claim = claimOnline(device, idToken);
    ASSERT_EQ(claim.body.value("success", false), true);
    const Json session = {{"sessionId", claim.body["sessionId"]}, {"role", "operator"},
                          {"token", claim.body["operatorToken"]}};
    // The copy gets the kind and payload, while session keeps just the three credentials and can
    // be used again for the release at the end.
    Json push = session;
    push.update({{"kind", "sdp"}, {"payload", {{"sdp", std::string(60 * 1024, 'a')}}}});
    // 200 of them were taken before: 12 MiB in one session, and memory many times that.
    const Acceptance pushes =
        acceptedUntilRefused(200, [&](int) { return http->post(QStringLiteral("/zembra_signal_push"), push); });
    const int taken = pushes.accepted;
    EXPECT_EQ(pushes.refused.failureText(), "HTTP 429: too_many_signals");
    // Each payload is 60 * 1024 = 61,440 bytes. At least 100 of them (6,144,000 bytes) must fit,
    // and at most 136 may, since 137 would make 8,417,280 bytes, more than the 8,388,608 allowed
    // below.
    EXPECT_GE(taken, 100);
    EXPECT_LE(taken * 60 * 1024, 8 * 1024 * 1024);

    // What was kept goes out whole, as it came in.
    const std::string hostToken = heartbeat(device).body["sessionToken"];
    // The pull is made as the device, with the token its heartbeat returned, so the events are
    // read from the other end of the session than the operator who pushed them.
    HttpResult pulled = http->post(QStringLiteral("/zembra_signal_pull"),
                                   {{"sessionId", claim.body["sessionId"]}, {"role", "device"}, {"token", hostToken}});
    ASSERT_EQ(pulled.status, 200);
    // Has to stop the test on a mismatch, because the next lines index the last event. Sequence
    // numbers start at 1: with 136 events, the one at index 135 carries seq 136.
    ASSERT_EQ(pulled.body["events"].size(), std::size_t(taken));
    EXPECT_EQ(pulled.body["events"][taken - 1]["payload"], push["payload"]);
    EXPECT_EQ(pulled.body["events"][taken - 1]["seq"], taken);

    EXPECT_EQ(http->post(QStringLiteral("/zembra_session_release"), session).status, 200);
    expectNormalFlow(idToken);
}

TEST_F(BackendLimitsTest, EnrolmentsAndMasterReceiversAreBounded)
{
    BackendConfig config = BackendConfig::standard();
    // The flood gets a package of its own within the first tenant. Its spent allowance then leaves
    // the standard package free for the normal flow at the end, although both belong to the same
    // tenant.
    config.packages.push_back(
        {.id = QStringLiteral("package-flood"), .token = QStringLiteral("flood-token"),
         .tenantId = config.tenants[0].id});
    // A receiver's heartbeats one after another, answered at once rather than held.
    config.arguments << QStringLiteral("--heartbeat-hold") << QStringLiteral("0");
    startBackend(config);
    const Json flood = {{"packageId", "package-flood"}, {"packageToken", "flood-token"}, {"displayName", "PC"}};
    const QString enrol = QStringLiteral("/zembra_device_enroll_with_package");
    // One address gets a part of the package's allowance...
    const Acceptance fromOne = acceptedUntilRefused(60, [&](int) { return postFrom("127.0.0.2", enrol, flood); });
    EXPECT_EQ(fromOne.refused.failureText(), "HTTP 429: too_many_enrolments");
    // Exactly 20 pass and the 21st is refused; the 60 attempts are only a ceiling that ends the
    // loop if no limit applies.
    EXPECT_EQ(fromOne.accepted, 20);
    // ...and many addresses together the package's burst.
    const Acceptance fromMany = acceptedUntilRefused(200, [&](int i) {
        return postFrom(("127.0.1." + std::to_string(1 + i / 10)).c_str(), enrol, flood);
    });
    EXPECT_EQ(fromMany.refused.failureText(), "HTTP 429: too_many_enrolments");
    // With the 20 from the first address, these bounds put the package's total between 60 and 99.
    EXPECT_GE(fromMany.accepted, 40);
    EXPECT_LT(fromMany.accepted, 80);
    // Each enrolment writes a line, but a flood of them only a few.
    EXPECT_LE(backend->errorOutput().count(QStringLiteral("enrolled device")), 20);

    // A member's receivers, one per installation header: a few are fine, not one per request.
    const QString idToken = signInOperator();
    const Acceptance receivers = acceptedUntilRefused(100, [&](int i) {
        return http->master(QStringLiteral("zembra_master_receive_heartbeat"), tenantBody({{"displayName", "Mac"}}),
                            idToken, "installation-" + QByteArray::number(i));
    });
    EXPECT_EQ(receivers.refused.failureText(), "HTTP 429: too_many_receivers");
    // Installations 0 to 19 are taken and number 20 is refused. That makes installation-3, used
    // next, a receiver the backend already has rather than a new one.
    EXPECT_EQ(receivers.accepted, 20);
    // The receivers it has keep working.
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_receive_heartbeat"), tenantBody({{"displayName", "Mac"}}),
                           idToken, "installation-3")
                  .status,
              200);
    // The other package of the tenant enrols as before.
    expectNormalFlow(idToken);
}

TEST_F(BackendLimitsTest, RepeatedWrongPasswordsAreSlowedThenRefused)
{
    BackendConfig config = BackendConfig::standard();
    config.operators.push_back({.email = QStringLiteral("second@zembra.test"), .password = QStringLiteral("pw-second"),
                                .tenantId = config.tenants[0].id, .role = QStringLiteral("member")});
    startBackend(config);
    // Signed in before the wrong guesses start, because the account's own password is refused
    // later on and the normal flow at the end needs this token.
    const QString idToken = signInOperator();
    const Json wrong = {{"email", backend->operatorEmail().toStdString()}, {"password", "wrong"}};
    int failures = 0;
    std::string message;
    // The empty message lets the loop begin. Only plain credential failures are counted, so the
    // reply that announces the wait is not one of the 10 allowed. If 200 attempts pass without it,
    // the check after the loop fails and prints the last message.
    for (int i = 0; i < 200 && !tooManyAttempts(message); ++i) {
        message = signInMessage(http->post(passwordPath, wrong));
        failures += message == "INVALID_LOGIN_CREDENTIALS" ? 1 : 0;
    }
    EXPECT_TRUE(tooManyAttempts(message)) << message;
    EXPECT_LE(failures, 10);
    // The right password does not get through either while the account waits.
    const Json right = {{"email", backend->operatorEmail().toStdString()},
                        {"password", backend->operatorPassword().toStdString()}};
    EXPECT_TRUE(tooManyAttempts(signInMessage(http->post(passwordPath, right))));
    // Another account is not held up by it.
    EXPECT_EQ(http->post(passwordPath, {{"email", "second@zembra.test"}, {"password", "pw-second"}}).status, 200);

    // One address guessing at many accounts is held up as well; other addresses are not.
    auto signInFrom = [&](const char* peer, const Json& body) { return postFrom(peer, passwordPath, body).raw; };
    bool held = false;
    for (int i = 0; i < 60 && !held; ++i) {
        // Every guess names a different account, guess0, guess1 and so on, so no single account
        // gathers failures and the wait can only come from counting by address.
        held = signInFrom("127.0.0.2", {{"email", "guess" + std::to_string(i) + "@zembra.test"}, {"password", "x"}})
                   .contains("TOO_MANY_ATTEMPTS_TRY_LATER");
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(signInFrom("127.0.0.2", {{"email", "second@zembra.test"}, {"password", "pw-second"}})
                    .contains("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_TRUE(signInFrom("127.0.0.3", {{"email", "second@zembra.test"}, {"password", "pw-second"}})
                    .startsWith("HTTP/1.1 200"));
    expectNormalFlow(idToken);
}

TEST_F(BackendLimitsTest, RefreshTokensEndWithTheirLifetime)
{
    BackendConfig config = BackendConfig::standard();
    config.refreshTokenTtlSeconds = 1;
    startBackend(config);
    HttpResult signedIn = http->post(passwordPath, {{"email", backend->operatorEmail().toStdString()},
                                                    {"password", backend->operatorPassword().toStdString()}});
    ASSERT_EQ(signedIn.status, 200);
    // Started after the reply has arrived, so the token is always somewhat older than the clock
    // shows. That is on the right side for the expiry check, and the 900 ms bound leaves a margin
    // below the one-second lifetime for the check that the token still works.
    QElapsedTimer clock;
    clock.start();
    HttpResult fresh = refresh(*http, signedIn.body);
    // Only meaningful while the token is young; on a machine this slow the check below still holds.
    if (clock.elapsed() < 900) {
        EXPECT_EQ(fresh.status, 200) << fresh.raw.toStdString();
    }
    // Waits out the rest of 1200 ms: with 50 ms elapsed it spins for 1150, with 1500 elapsed the
    // difference is -300 and max makes it 0. The original token is then presented again, so an
    // earlier successful refresh must not have prolonged it.
    spin(std::chrono::milliseconds(std::max<qint64>(0, 1200 - clock.elapsed())));
    EXPECT_EQ(signInMessage(refresh(*http, signedIn.body)), "TOKEN_EXPIRED");
    expectNormalFlow();
}

TEST_F(BackendLimitsTest, APasswordChangeEndsTheRefreshTokensOfThatAccountOnly)
{
    QTemporaryDir dir;
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    config.operators.push_back({.email = QStringLiteral("second@zembra.test"), .password = QStringLiteral("pw-second"),
                                .tenantId = config.tenants[0].id, .role = QStringLiteral("member")});
    startBackend(config);
    const Json owner = http->post(passwordPath, {{"email", backend->operatorEmail().toStdString()},
                                                 {"password", backend->operatorPassword().toStdString()}})
                           .body;
    const Json second = http->post(passwordPath, {{"email", "second@zembra.test"}, {"password", "pw-second"}}).body;
    const EnrolledDevice enrolled = enroll();
    // The third kind of sign-in: the device's own credentials buy a custom token, which is
    // exchanged for a refresh token that belongs to no operator account.
    HttpResult minted =
        http->post(QStringLiteral("/zembra_device_create_cloud_auth_token"),
                   {{"deviceId", enrolled.id.toStdString()}, {"deviceToken", enrolled.token.toStdString()}});
    const Json device = http->post(customTokenPath, {{"token", minted.body["customToken"]}}).body;
    // These stop the test before refresh and the loop below index refreshToken unchecked. An empty
    // token would also spoil the search, since every byte array contains the empty one.
    ASSERT_FALSE(owner.value("refreshToken", "").empty());
    ASSERT_FALSE(second.value("refreshToken", "").empty());
    ASSERT_FALSE(device.value("refreshToken", "").empty());
    backend->stop();

    // Refresh tokens, like device tokens, are kept only as their digests.
    const QByteArray stored = StoredState(config.statePath).rawBytes();
    for (const Json* signedIn : {&owner, &second, &device}) {
        const QByteArray token = QByteArray::fromStdString((*signedIn)["refreshToken"].get<std::string>());
        EXPECT_FALSE(stored.contains(token));
        // toHex writes lowercase digits, so the state must hold the SHA-256 digest as lowercase
        // hex for this to match.
        EXPECT_TRUE(stored.contains(QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex()));
    }
    EXPECT_FALSE(stored.contains(config.operators[0].password.toUtf8()));

    // The password is changed by restarting with another configuration over the same state file.
    // The tokens in the three saved replies date from the first run, so the refreshes below also
    // show that the unaffected ones survive a restart.
    config.operators[0].password = QStringLiteral("new-password");
    startBackend(config);
    EXPECT_EQ(signInMessage(refresh(*http, owner)), "TOKEN_EXPIRED");
    EXPECT_EQ(refresh(*http, second).status, 200);
    EXPECT_EQ(refresh(*http, device).status, 200);
    backend->stop();

    // Removing the account ends its refresh tokens as well.
    config.operators.pop_back();
    startBackend(config);
    EXPECT_EQ(signInMessage(refresh(*http, second)), "USER_DISABLED");
    // The changed password signs in.
    expectNormalFlow();
}

TEST_F(BackendLimitsTest, HeartbeatsAreSavedInTheBackground)
{
    QTemporaryDir dir;
    BackendConfig config = BackendConfig::standard();
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    startBackend(config);
    const EnrolledDevice device = enroll();
    // Opens the state anew on every call, so each result is what is stored at that moment. A
    // missing value gives -1, which keeps "no device row" apart from the 0 of a device not yet
    // seen. The query needs no condition because this test enrols one device.
    auto lastSeen = [&] {
        return StoredState(config.statePath).integer("SELECT last_seen_ms FROM devices").value_or(-1);
    };
    // The enrolment was written before its answer.
    ASSERT_EQ(lastSeen(), 0);
    // The check after this reply must run before the background write does, so nothing slow should
    // be put between them.
    ASSERT_EQ(heartbeat(device).status, 200);
    // Not rewritten for the heartbeat itself...
    EXPECT_EQ(lastSeen(), 0);
    // ...but soon after, once for all the beats meanwhile.
    EXPECT_TRUE(waitUntil([&] { return lastSeen() > 0; }, 30s));
    expectNormalFlow();
}

// Every refused request here has valid credentials and one bad text, so the 400 can only come from
// that text. The NUL case is built by hand: the dumped object loses its closing brace with
// chopped(1), and a member holding the JSON escape for NUL is appended as raw text.
TEST_F(BackendLimitsTest, NamesWithControlOrFormatCharactersAreRefused)
{
    const EnrolledDevice device = enroll();
    const QString idToken = signInOperator();
    // Covers a right-to-left override, two control characters, a zero-width space and a line
    // separator. Some literals are split because a hex escape takes in every hex digit after it:
    // without the break, the letters of "cba" would become part of the \xAE escape.
    for (const char* name : {"PC\xE2\x80\xAE" "cba", "PC\x01", "PC\nAltro", "A\xE2\x80\x8B" "B", "PC\xE2\x80\xA8x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                             {{"packageId", backend->packageId().toStdString()},
                              {"packageToken", backend->packageToken().toStdString()},
                              {"displayName", name}})
                      .failureText(),
                  "HTTP 400: invalid_request");
        EXPECT_EQ(http->post(QStringLiteral("/zembra_device_rename"), {{"deviceId", device.id.toStdString()},
                                                                       {"deviceToken", device.token.toStdString()},
                                                                       {"displayName", name}})
                      .failureText(),
                  "HTTP 400: invalid_request");
        EXPECT_EQ(http->master(QStringLiteral("zembra_master_receive_heartbeat"), tenantBody({{"displayName", name}}),
                               idToken)
                      .failureText(),
                  "HTTP 400: invalid_request");
    }
    // A refused request leaves nothing behind: no receiver was made for the member's console.
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(), idToken).body["devices"].size(), 1u);
    // The labels a receiver reports and the kinds of signals are held to the same.
    for (const char* key : {"appVersion", "platform", "deviceKind"}) {
        SCOPED_TRACE(key);
        // The display name is a good one here, which leaves the label under test as the only
        // reason for a refusal.
        Json enrolment = {{"packageId", backend->packageId().toStdString()},
                          {"packageToken", backend->packageToken().toStdString()},
                          {"displayName", "PC"},
                          {key, "1.0\xE2\x80\xAE" "9"}};
        EXPECT_EQ(http->post(QStringLiteral("/zembra_device_enroll_with_package"), enrolment).failureText(),
                  "HTTP 400: invalid_request");
    }
    for (const char* key : {"appVersion", "platform"}) {
        EXPECT_EQ(http->post(QStringLiteral("/zembra_device_heartbeat"), {{"deviceId", device.id.toStdString()},
                                                                          {"deviceToken", device.token.toStdString()},
                                                                          {key, "x\x07"}})
                      .failureText(),
                  "HTTP 400: invalid_request")
            << key;
    }
    // Needs the device as it was enrolled at the top. The claim supplies a real session and
    // operator token, so the push is refused for its kind and not for its credentials.
    const HttpResult claim = claimOnline(device, idToken);
    EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_push"), {{"sessionId", claim.body["sessionId"]},
                                                                 {"role", "operator"},
                                                                 {"token", claim.body["operatorToken"]},
                                                                 {"kind", "sdp\xE2\x80\xAE"},
                                                                 {"payload", Json::object()}})
                  .failureText(),
              "HTTP 400: invalid_request");
    EXPECT_EQ(http->post(QStringLiteral("/zembra_session_release"), {{"sessionId", claim.body["sessionId"]},
                                                                     {"role", "operator"},
                                                                     {"token", claim.body["operatorToken"]}})
                  .status,
              200);
    // NUL inside a JSON text.
    EXPECT_EQ(http->postRaw(QStringLiteral("/zembra_device_rename"),
                            QByteArray::fromStdString(Json{{"deviceId", device.id.toStdString()},
                                                           {"deviceToken", device.token.toStdString()}}
                                                          .dump())
                                    .chopped(1)
                                + R"(,"displayName":"PC\u0000B"})",
                            "application/json")
                  .failureText(),
              "HTTP 400: invalid_request");
    // Letters of any script are names.
    EXPECT_EQ(http->post(QStringLiteral("/zembra_device_rename"), {{"deviceId", device.id.toStdString()},
                                                                   {"deviceToken", device.token.toStdString()},
                                                                   {"displayName", "Ufficio Zoë 東京"}})
                  .status,
              200);
    expectNormalFlow(idToken);
}

}  // namespace
}  // namespace zembra::test
