/*
 * Checks how the backend refuses requests: which HTTP status and error code each kind of bad
 * input, credential or role produces. One table holds independent requests that leave the shared
 * setup usable, while the session test is a sequence in which claim, heartbeat, signalling and
 * going offline build on each other. Some refusals arrive with status 200 and success false, so
 * the status alone does not tell the outcome. The expiry test stands apart with its own
 * short-lived backend, since it has to wait for a token to run out.
 */
#include "tests/backend/backend_fixture.h"

#include "tests/support/run_task.h"

#include <QDateTime>
#include <functional>

namespace zembra::test {
namespace {

// A backend with two tenants: tenant A (the standard one, with an owner and a plain member)
// and tenant B (its own package and owner), one online device in each.
class BackendErrorsTest : public BackendFixture {
public:
    // Does not call the base SetUp, because the backend must start with the extended
    // configuration. The configuration has to be complete before startBackend, and the backend has
    // to run before the first enrolment.
    void SetUp() override
    {
        BackendConfig config = BackendConfig::standard();
        config.tenants.push_back({.id = QStringLiteral("tenant-b"), .name = QStringLiteral("Altro"), .cloudAccess = false});
        // Added after the standard package, so the first entry stays that of tenant A. The
        // tenantId is what ties devices enrolled with this package to tenant B.
        config.packages.push_back(
            {.id = QStringLiteral("package-b"), .token = QStringLiteral("token-b"), .tenantId = QStringLiteral("tenant-b")});
        config.operators.push_back({.email = QStringLiteral("b@zembra.test"), .password = QStringLiteral("pw-b"),
                                    .tenantId = QStringLiteral("tenant-b"), .role = QStringLiteral("owner")});
        // Takes the id of the first tenant, so this account differs from the standard owner by
        // role and not by tenant. That lets the "member" cases test the role alone.
        config.operators.push_back({.email = QStringLiteral("member@zembra.test"), .password = QStringLiteral("pw-m"),
                                    .tenantId = config.tenants.front().id, .role = QStringLiteral("member")});
        startBackend(config);
        device = enroll();
        ASSERT_EQ(heartbeat(device).status, 200);
        // Posts the enrolment directly in order to name package-b, which places the device in
        // tenant B.
        HttpResult other = http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                      {{"packageId", "package-b"}, {"packageToken", "token-b"}, {"displayName", "PC B"}});
        otherDevice = {QString::fromStdString(other.body["deviceId"]), QString::fromStdString(other.body["deviceToken"])};
        ASSERT_EQ(heartbeat(otherDevice).status, 200);
        owner = signInOperator();
        member = signIn(QStringLiteral("member@zembra.test"), QStringLiteral("pw-m"));
    }

    // The tenant in the body stays that of the standard setup even when the device is tenant B's.
    // The "another tenant's" cases rely on exactly this mix.
    Json deviceBody(const EnrolledDevice& which) const
    {
        return tenantBody({{"deviceId", which.id.toStdString()}});
    }

    // Belongs to tenant A, like the owner and the member.
    EnrolledDevice device;
    // Belongs to tenant B and is online, so a refusal to claim it cannot be blamed on its being
    // offline.
    EnrolledDevice otherDevice;
    // ID token of tenant A's owner, not an account name. The forged tokens in the table are made
    // from it.
    QString owner;
    // ID token of the plain member of tenant A.
    QString member;
};

// The same token with one claim changed and the signature kept.
QString withClaim(const QString& token, const char* key, const Json& value)
{
    // Indexes the parts without a check, so the token must be a complete one with header, claims
    // and signature.
    QList<QByteArray> parts = token.toLatin1().split('.');
    Json claims = Json::parse(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding).toStdString());
    claims[key] = value;
    // The encoding must match that of real tokens, URL-safe and without padding. Otherwise the
    // token could be turned down as malformed and the altered claim would never matter.
    parts[1] = QByteArray::fromStdString(claims.dump())
                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(parts.join('.'));
}

// Replaces the whole header and keeps claims and signature, the counterpart of withClaim for cases
// about the signing algorithm.
QString withHeader(const QString& token, const Json& header)
{
    QList<QByteArray> parts = token.toLatin1().split('.');
    parts[0] = QByteArray::fromStdString(header.dump())
                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(parts.join('.'));
}

// One request and the refusal it must get. The call receives the fixture when it runs, so it can
// use the device ids and tokens that SetUp obtained. The error is compared with the plain string
// in the body's "error" field.
struct ErrorCase {
    const char* name;
    std::function<HttpResult(BackendErrorsTest&)> call;
    int status;
    const char* error;
};

// Each case spoils one thing in a request and leaves the rest plausible, so the code that comes
// back points at that one thing.
TEST_F(BackendErrorsTest, RefusalsHaveTheirStatusAndCode)
{
    const std::vector<ErrorCase> cases = {
        {"unknown function", [](auto& t) { return t.http->post(QStringLiteral("/zembra_no_such_function"), Json::object()); },
         404, "not_found"},
        {"function by GET", [](auto& t) { return t.http->get(QStringLiteral("/zembra_device_heartbeat")); }, 405,
         "method_not_allowed"},
        {"body not JSON",
         [](auto& t) { return t.http->postRaw(QStringLiteral("/zembra_device_heartbeat"), "{nope", "application/json"); },
         400, "invalid_json"},
        {"bad package token",
         [](auto& t) {
             // Right id and wrong token here, unknown id and right token in the next case. Both
             // must answer invalid_package, so a caller cannot learn which half was wrong.
             return t.http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                 {{"packageId", t.backend->packageId().toStdString()}, {"packageToken", "wrong"},
                                  {"displayName", "PC"}});
         },
         401, "invalid_package"},
        {"unknown package",
         [](auto& t) {
             return t.http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                 {{"packageId", "nope"}, {"packageToken", t.backend->packageToken().toStdString()},
                                  {"displayName", "PC"}});
         },
         401, "invalid_package"},
        {"another tenant's package on sync",
         [](auto& t) {
             // Device and package are each valid on their own and only their tenants differ, hence
             // 403 and not the 401 of a bad package.
             return t.http->post(QStringLiteral("/zembra_device_sync_deployment_package"),
                                 {{"deviceId", t.device.id.toStdString()}, {"deviceToken", t.device.token.toStdString()},
                                  {"packageId", "package-b"}, {"packageToken", "token-b"}});
         },
         403, "package_tenant_mismatch"},
        {"wrong device token",
         [](auto& t) {
             // Shares its answer with the unknown device below, so device ids cannot be probed
             // through the error code.
             return t.http->post(QStringLiteral("/zembra_device_heartbeat"),
                                 {{"deviceId", t.device.id.toStdString()}, {"deviceToken", "x"}, {"displayName", "PC"}});
         },
         403, "device_not_active"},
        {"unknown device",
         [](auto& t) {
             return t.http->post(QStringLiteral("/zembra_device_chat"),
                                 {{"deviceId", "nope"}, {"deviceToken", t.device.token.toStdString()}, {"action", "start"}});
         },
         403, "device_not_active"},
        {"display name too long",
         [](auto& t) {
             // The credentials are correct, so the 65-character name is the only ground for
             // refusal.
             return t.http->post(QStringLiteral("/zembra_device_rename"),
                                 {{"deviceId", t.device.id.toStdString()}, {"deviceToken", t.device.token.toStdString()},
                                  {"displayName", std::string(65, 'x')}});
         },
         400, "invalid_request"},
        {"no ID token",
         [](auto& t) {
             // Sends the installation header but no authorization, so the missing token is what
             // gets reported.
             return t.http->post(QStringLiteral("/zembra_master_list_devices"), t.tenantBody(),
                                 {{"x-zembra-device-id", "installation"}});
         },
         401, "unauthenticated"},
        {"forged ID token claim",
         [](auto& t) {
             // Body and claim both name tenant-b and agree with each other, so a backend that
             // trusted the claims would answer with that tenant's devices. Only the signature
             // gives the change away.
             return t.http->master(QStringLiteral("zembra_master_list_devices"), {{"tenantId", "tenant-b"}},
                                   withClaim(t.owner, "zembraTenantId", "tenant-b"));
         },
         401, "invalid_id_token"},
        {"unsigned ID token",
         [](auto& t) {
             // The claims are untouched and would pass. The header asks for no signature check at
             // all, and the backend must not let the token choose that.
             return t.http->master(QStringLiteral("zembra_master_list_devices"), t.tenantBody(),
                                   withHeader(t.owner, {{"alg", "none"}, {"typ", "JWT"}}));
         },
         401, "invalid_id_token"},
        {"ID token of another project",
         [](auto& t) {
             return t.http->master(QStringLiteral("zembra_master_list_devices"), t.tenantBody(),
                                   withClaim(t.owner, "aud", "other"));
         },
         401, "invalid_id_token"},
        {"no installation header",
         [](auto& t) {
             // The mirror image of the missing token case: a valid token without the installation
             // header, answered with 400 because the caller is known but the request is
             // incomplete.
             return t.http->post(QStringLiteral("/zembra_master_list_devices"), t.tenantBody(),
                                 {{"authorization", "Bearer " + t.owner.toLatin1()}});
         },
         400, "missing_device_id"},
        {"wrong tenant",
         [](auto& t) {
             // The token is genuine this time, so the refusal is 403 tenant_mismatch and not the
             // 401 that the forged claim gets.
             return t.http->master(QStringLiteral("zembra_master_list_devices"), {{"tenantId", "tenant-b"}}, t.owner);
         },
         403, "tenant_mismatch"},
        {"member renames", [](auto& t) {
             // The member belongs to the device's tenant, so the role is what forbids the rename.
             Json body = t.deviceBody(t.device);
             body["displayName"] = "Nuovo";
             return t.http->master(QStringLiteral("zembra_master_rename_device"), body, t.member);
         },
         403, "forbidden"},
        {"member removes",
         [](auto& t) {
             return t.http->master(QStringLiteral("zembra_master_remove_device_from_queue"), t.deviceBody(t.device),
                                   t.member);
         },
         403, "forbidden"},
        {"another tenant's device",
         [](auto& t) {
             // Answers as if the device did not exist, which keeps tenant A from learning that the
             // id is in use elsewhere.
             return t.http->master(QStringLiteral("zembra_master_claim_device"), t.deviceBody(t.otherDevice), t.owner);
         },
         200, "device_not_found"},
        {"another tenant's chat",
         [](auto& t) {
             // The generation "g" is made up, yet the reply is device_not_found and not a 410, so
             // the device is judged before the conversation.
             Json body = t.deviceBody(t.otherDevice);
             body.update({{"action", "list"}, {"asReceiver", false}, {"generation", "g"}});
             return t.http->master(QStringLiteral("zembra_master_device_chat"), body, t.owner);
         },
         200, "device_not_found"},
        {"unknown session",
         [](auto& t) {
             return t.http->post(QStringLiteral("/zembra_signal_pull"),
                                 {{"sessionId", "nope"}, {"role", "operator"}, {"token", "x"}, {"sinceSeq", 0}});
         },
         401, "invalid_session_token"},
    };
    for (const ErrorCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const HttpResult reply = entry.call(*this);
        EXPECT_EQ(reply.status, entry.status) << reply.raw.toStdString();
        // A fatal check that ends the loop and the remaining cases, because value() on anything
        // but an object would throw.
        ASSERT_TRUE(reply.body.is_object()) << reply.raw.toStdString();
        EXPECT_EQ(reply.body.value("error", ""), entry.error);
        // With a 200 the body is the only sign of refusal, so success must be present and false.
        if (entry.status == 200) {
            EXPECT_EQ(reply.body["success"], false);
        }
    }
}

// Follows one session from claim to end. The steps share state: the claim creates the session, the
// heartbeat fetches the host token, and going offline ends the session that the earlier steps use.
TEST_F(BackendErrorsTest, SessionTokensAreCheckedPerRole)
{
    HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"), deviceBody(device), owner);
    ASSERT_EQ(claim.body["success"], true) << claim.raw.toStdString();
    // Kept as Json so that the values go into the request bodies below unchanged.
    const Json sessionId = claim.body["sessionId"];
    const Json operatorToken = claim.body["operatorToken"];
    // Must come after the claim, because the session's token reaches the device through its next
    // heartbeat.
    const std::string hostToken = heartbeat(device).body["sessionToken"];

    // Serves both tables below. For pulls the body is the complete request, for pushes only the
    // part added to valid credentials.
    struct Case {
        const char* name;
        Json body;
        const char* failure;
    };
    // The first two cases swap genuine tokens between the roles, so a token must be checked
    // against its role and not just against its session. In the last case the token is right and
    // sinceSeq is the text "3" instead of a number, which gives 400 and not 401.
    const std::vector<Case> cases = {
        {"operator token as device", {{"sessionId", sessionId}, {"role", "device"}, {"token", operatorToken}},
         "HTTP 401: invalid_session_token"},
        {"host token as operator", {{"sessionId", sessionId}, {"role", "operator"}, {"token", hostToken}},
         "HTTP 401: invalid_session_token"},
        {"unknown role", {{"sessionId", sessionId}, {"role", "admin"}, {"token", operatorToken}},
         "HTTP 401: invalid_session_token"},
        {"text sequence", {{"sessionId", sessionId}, {"role", "operator"}, {"token", operatorToken}, {"sinceSeq", "3"}},
         "HTTP 400: invalid_request"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_pull"), entry.body).failureText(), entry.failure);
    }
    // The third payload holds 70 * 1024 = 71680 characters, and its refusal has a status of its
    // own, 413, apart from the 400 for a malformed message.
    const std::vector<Case> pushes = {
        {"payload not an object", {{"kind", "ice"}, {"payload", "candidate"}}, "HTTP 400: invalid_request"},
        {"no kind", {{"payload", Json::object()}}, "HTTP 400: invalid_request"},
        {"oversized payload", {{"kind", "sdp"}, {"payload", {{"sdp", std::string(70 * 1024, 'a')}}}},
         "HTTP 413: payload_too_large"},
    };
    for (const Case& entry : pushes) {
        SCOPED_TRACE(entry.name);
        // Built anew for each case, so fields merged in by one entry do not carry over to the
        // next.
        Json body = {{"sessionId", sessionId}, {"role", "operator"}, {"token", operatorToken}};
        body.update(entry.body);
        EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_push"), body).failureText(), entry.failure);
    }
    // The device's own heartbeat-issued token works as "device" and as "host".
    for (const char* role : {"device", "host"}) {
        EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_pull"),
                             {{"sessionId", sessionId}, {"role", role}, {"token", hostToken}, {"sinceSeq", 0}})
                      .status,
                  200);
    }
    // A claim of a device that is in a session is declined.
    HttpResult again = http->master(QStringLiteral("zembra_master_claim_device"), deviceBody(device), owner);
    EXPECT_EQ(again.status, 200);
    // A busy device is an expected outcome and not a failed request, so it comes as a 200 with
    // success false.
    EXPECT_EQ(again.body["success"], false);
    EXPECT_EQ(again.body["error"], "device_busy");
    // Going offline ends the device's session for the operator too.
    ASSERT_EQ(http->post(QStringLiteral("/zembra_device_go_offline"),
                         {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}})
                  .status,
              200);
    EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_pull"),
                         {{"sessionId", sessionId}, {"role", "operator"}, {"token", operatorToken}})
                  .failureText(),
              "HTTP 410: session_ended");
    // The error changes from device_busy to device_offline, which shows that the ended session no
    // longer occupies the device.
    HttpResult offline = http->master(QStringLiteral("zembra_master_claim_device"), deviceBody(device), owner);
    EXPECT_EQ(offline.body["error"], "device_offline");
}

// Reads exp from the claims without checking the signature. The parse is told not to throw, so a
// malformed token gives a discarded value that is no object, and the result is 0, as it is when
// exp is missing.
std::int64_t expiryOf(const std::string& token)
{
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split('.');
    const Json claims = Json::parse(QByteArray::fromBase64(parts.value(1), QByteArray::Base64UrlEncoding).toStdString(),
                                    nullptr, false);
    return claims.is_object() ? claims.value("exp", std::int64_t(0)) : 0;
}

// Uses a plain TEST with its own backend and client, so the short token lifetime does not touch
// the fixture's tests.
TEST(BackendExpiryTest, AnExpiredIdTokenIsRefusedAndARefreshedOneAccepted)
{
    // Token times are whole seconds: a token issued late in a second has most of a second less
    // than its lifetime. Three seconds leave a refreshed token two at least for its use.
    BackendConfig config = BackendConfig::standard();
    config.idTokenTtlSeconds = 3;
    auto backend = BackendProcess::start(config);
    HttpClient http(backend->baseUrl());
    HttpResult signedIn =
        http.post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=k"),
                  {{"email", backend->operatorEmail().toStdString()}, {"password", backend->operatorPassword().toStdString()}});
    ASSERT_EQ(signedIn.status, 200);
    // The reply must state the configured lifetime, again as text, and not the usual 3600.
    EXPECT_EQ(signedIn.body["expiresIn"], "3");
    // Waits on the clock for the token's own expiry rather than for a guessed time.
    const std::int64_t expiry = expiryOf(signedIn.body["idToken"]);
    // Rules out the 0 of an unreadable token, with which the wait below would end at once and test
    // nothing.
    ASSERT_GT(expiry, 0);
    // Stops as soon as the clock reaches exp, so a token must already count as expired in that
    // second: with exp 1003 it is refused at 1003. The ten seconds only bound a wait that should
    // last about three.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() >= expiry; }, std::chrono::seconds(10)));
    const Json body = {{"tenantId", backend->tenantId().toStdString()}};
    // An expired token has its own code, distinct from invalid_id_token, so a client can tell that
    // a refresh will help.
    EXPECT_EQ(http.master(QStringLiteral("zembra_master_list_devices"), body,
                          QString::fromStdString(signedIn.body["idToken"]))
                  .failureText(),
              "HTTP 401: id_token_expired");

    // Sends the refresh as a form, where the JSON variant is covered elsewhere. The token is
    // percent-encoded because a "+" or "&" in it would change meaning in a form body.
    HttpResult refreshed = http.postRaw(
        QStringLiteral("/securetoken.googleapis.com/v1/token?key=k"),
        "grant_type=refresh_token&refresh_token="
            + QUrl::toPercentEncoding(QString::fromStdString(signedIn.body["refreshToken"])),
        "application/x-www-form-urlencoded");
    ASSERT_EQ(refreshed.status, 200) << refreshed.raw.toStdString();
    EXPECT_EQ(refreshed.body["user_id"], signedIn.body["localId"]);
    // The refresh token stays the same across a refresh, so a client may keep the one it has.
    EXPECT_EQ(refreshed.body["refresh_token"], signedIn.body["refreshToken"]);
    // The new token is issued no earlier than the old expiry, so its own must be later. Equality
    // would mean that the old token was handed out again.
    EXPECT_GT(expiryOf(refreshed.body["id_token"]), expiry);
    EXPECT_EQ(http.master(QStringLiteral("zembra_master_list_devices"), body,
                          QString::fromStdString(refreshed.body["id_token"]))
                  .status,
              200);
}

}  // namespace
}  // namespace zembra::test
