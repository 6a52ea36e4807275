#include "tests/backend/backend_fixture.h"

namespace zembra::test {
namespace {

using BackendAuthTest = BackendFixture;

// Decodes the middle segment of the token and checks no signature, so it shows what was issued and
// not whether it would be accepted. The size check is an EXPECT because an ASSERT cannot be used
// in a function that returns a value. With too few parts, value(1) yields an empty array instead
// of reading out of range, and the parse then throws.
Json claimsOf(const std::string& token)
{
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split('.');
    EXPECT_EQ(parts.size(), 3);
    return Json::parse(QByteArray::fromBase64(parts.value(1), QByteArray::Base64UrlEncoding).toStdString());
}

// Reads error.message and gives "" when the body has no error, so a successful reply never matches
// an expected message. It fits only the endpoints whose error is an object: the zembra functions
// answer with a plain string there, on which value() would throw.
std::string firebaseMessage(const HttpResult& reply)
{
    return reply.body.is_object() && reply.body.contains("error") ? reply.body["error"].value("message", "") : "";
}

// Walks the whole chain for one device: device token, custom token, ID token, refresh. Each ASSERT
// on a status guards the body reads after it, which need the fields of a successful reply.
TEST_F(BackendAuthTest, DeviceCustomTokenSignsInWithTheDeviceClaims)
{
    const EnrolledDevice device = enroll();
    HttpResult minted = http->post(QStringLiteral("/zembra_device_create_cloud_auth_token"),
                                   {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}});
    ASSERT_EQ(minted.status, 200) << minted.raw.toStdString();
    const std::string customToken = minted.body["customToken"];

    HttpResult signedIn = http->post(customTokenPath, {{"token", customToken}, {"returnSecureToken", true}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw.toStdString();
    EXPECT_EQ(signedIn.body["kind"], "identitytoolkit#VerifyCustomTokenResponse");
    EXPECT_EQ(signedIn.body["expiresIn"], "3600");
    EXPECT_FALSE(signedIn.body.value("refreshToken", "").empty());
    // The user id is derived from the device id: device "abc" signs in as "zembra-device-abc". The
    // same text has to appear as localId, sub, user_id and in the refresh reply.
    const std::string uid = "zembra-device-" + device.id.toStdString();
    EXPECT_EQ(signedIn.body["localId"], uid);

    const Json claims = claimsOf(signedIn.body["idToken"]);
    EXPECT_EQ(claims["sub"], uid);
    EXPECT_EQ(claims["user_id"], uid);
    EXPECT_EQ(claims["aud"], "zembra-local");
    EXPECT_EQ(claims["iss"], "https://securetoken.google.com/zembra-local");
    EXPECT_EQ(claims["zembraCloudAccess"], true);
    EXPECT_EQ(claims["zembraTenantId"], backend->tenantId().toStdString());
    EXPECT_EQ(claims["zembraDeviceId"], device.id.toStdString());
    // The lifetime is checked as a difference, so the test needs no clock. It must agree with
    // expiresIn above, which the reply carries as text and not as a number.
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);

    // A device's ID token is no operator's: the master functions refuse it.
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_list_devices"), tenantBody(),
                           QString::fromStdString(signedIn.body["idToken"]))
                  .failureText(),
              "HTTP 403: forbidden");
    // An ID token is no custom token.
    EXPECT_EQ(firebaseMessage(http->post(customTokenPath, {{"token", signedIn.body["idToken"]}})),
              "INVALID_CUSTOM_TOKEN");

    // Refresh with a JSON body gives a new ID token with the same claims.
    HttpResult refreshed = http->post(QStringLiteral("/securetoken.googleapis.com/v1/token?key=test-key"),
                                      {{"grant_type", "refresh_token"}, {"refresh_token", signedIn.body["refreshToken"]}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.raw.toStdString();
    EXPECT_EQ(refreshed.body["token_type"], "Bearer");
    EXPECT_EQ(refreshed.body["user_id"], uid);
    EXPECT_EQ(refreshed.body["project_id"], "zembra-local");
    EXPECT_EQ(claimsOf(refreshed.body["id_token"])["zembraDeviceId"], device.id.toStdString());
}

// Signs in with part of the address in capitals and expects the lower-case form in both the reply
// and the claims, so the account lookup must ignore case.
TEST_F(BackendAuthTest, PasswordSignInGivesTheOperatorClaims)
{
    HttpResult signedIn = http->post(passwordPath, {{"email", "OPERATORE@zembra.test"},
                                                    {"password", backend->operatorPassword().toStdString()},
                                                    {"returnSecureToken", true}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw.toStdString();
    EXPECT_EQ(signedIn.body["kind"], "identitytoolkit#VerifyPasswordResponse");
    EXPECT_EQ(signedIn.body["email"], "operatore@zembra.test");
    EXPECT_EQ(signedIn.body["registered"], true);
    const Json claims = claimsOf(signedIn.body["idToken"]);
    EXPECT_EQ(claims["zembraTenantId"], backend->tenantId().toStdString());
    EXPECT_EQ(claims["zembraRole"], "owner");
    EXPECT_EQ(claims["zembraCloudAccess"], true);
    EXPECT_EQ(claims["email"], "operatore@zembra.test");
    EXPECT_EQ(claims["firebase"]["sign_in_provider"], "password");
    EXPECT_EQ(claims["sub"], signedIn.body["localId"]);
}

// A wrong password and an unknown account must give the same message, so the reply does not reveal
// which addresses exist.
TEST_F(BackendAuthTest, SignInRefusalsUseTheServiceErrorShape)
{
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray contentType;
        const char* message;
    };
    // The password is pasted into raw JSON text below, so it must hold no quote or backslash that
    // would need escaping.
    const QByteArray password = backend->operatorPassword().toUtf8();
    const std::vector<Case> cases = {
        {"wrong password", passwordPath, R"({"email":"operatore@zembra.test","password":"nope"})", "application/json",
         "INVALID_LOGIN_CREDENTIALS"},
        {"unknown account", passwordPath, R"({"email":"altro@zembra.test","password":")" + password + "\"}",
         "application/json", "INVALID_LOGIN_CREDENTIALS"},
        {"no API key", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword"),
         R"({"email":"operatore@zembra.test","password":")" + password + "\"}", "application/json",
         "API key not valid. Please pass a valid API key."},
        {"forged custom token", customTokenPath, R"({"token":"e30.e30.c2ln"})", "application/json",
         "INVALID_CUSTOM_TOKEN"},
        {"unknown refresh token", QStringLiteral("/securetoken.googleapis.com/v1/token?key=k"),
         "grant_type=refresh_token&refresh_token=nope", "application/x-www-form-urlencoded", "INVALID_REFRESH_TOKEN"},
        {"other grant", QStringLiteral("/securetoken.googleapis.com/v1/token?key=k"), "grant_type=password",
         "application/x-www-form-urlencoded", "INVALID_GRANT_TYPE"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Bodies go out as raw bytes because the table mixes JSON with form-encoded requests, and
        // the content type has to travel with each one.
        HttpResult reply = http->postRaw(entry.path, entry.body, entry.contentType);
        EXPECT_EQ(reply.status, 400) << reply.raw.toStdString();
        EXPECT_EQ(firebaseMessage(reply), entry.message);
        EXPECT_EQ(reply.body["error"]["code"], 400);
    }
}

// Enrols and signs in on a first run, then restarts with a changed package and tries the refresh
// token from before.
TEST_F(BackendAuthTest, ARetiredDeviceCanNoLongerSignIn)
{
    QTemporaryDir dir;
    BackendConfig config = BackendConfig::standard();
    // Both runs get this path through the same config object, which lets the second run still know
    // the device and refresh token of the first.
    config.statePath = dir.filePath(QStringLiteral("state.json"));
    startBackend(config);
    const EnrolledDevice device = enroll();
    HttpResult minted = http->post(QStringLiteral("/zembra_device_create_cloud_auth_token"),
                                   {{"deviceId", device.id.toStdString()}, {"deviceToken", device.token.toStdString()}});
    HttpResult signedIn = http->post(customTokenPath, {{"token", minted.body["customToken"]}});
    ASSERT_EQ(signedIn.status, 200);
    backend->stop();

    // Token and id both change, so the restarted backend has no package under the previous pair.
    config.packages.front().token = QStringLiteral("rotated");
    config.packages.front().id = QStringLiteral("package-new");
    startBackend(config);
    HttpResult refreshed = http->post(QStringLiteral("/securetoken.googleapis.com/v1/token?key=k"),
                                      {{"grant_type", "refresh_token"}, {"refresh_token", signedIn.body["refreshToken"]}});
    // The code matters here: INVALID_REFRESH_TOKEN would mean the token was forgotten across the
    // restart, while USER_DISABLED means it was recognised and its device turned away.
    EXPECT_EQ(firebaseMessage(refreshed), "USER_DISABLED");
}

// The member's own record: tenant, role and permissions as the configuration gives them; the
// permission "control" is what a claim needs.
TEST_F(BackendAuthTest, TheMemberLearnsItsPermissionsAndOnlyControlClaims)
{
    BackendConfig config = BackendConfig::standard();
    config.operators.push_back({.email = QStringLiteral("guarda@zembra.test"),
                                .password = QStringLiteral("pw-v"),
                                .tenantId = config.tenants.front().id,
                                .role = QStringLiteral("operator"),
                                .permissions = QStringList{QStringLiteral("view")}});
    startBackend(config);
    const QString owner = signInOperator();
    const QString viewer = signIn(QStringLiteral("guarda@zembra.test"), QStringLiteral("pw-v"));

    const HttpResult ownerRecord = http->master(QStringLiteral("zembra_master_get_member"), tenantBody(), owner);
    ASSERT_EQ(ownerRecord.status, 200) << ownerRecord.raw.toStdString();
    EXPECT_EQ(ownerRecord.body, Json({{"success", true},
                                      {"tenantId", backend->tenantId().toStdString()},
                                      {"tenantName", backend->tenantName().toStdString()},
                                      {"email", "operatore@zembra.test"},
                                      {"role", "owner"},
                                      {"permissions", {"control"}}}));
    const HttpResult viewerRecord = http->master(QStringLiteral("zembra_master_get_member"), tenantBody(), viewer);
    EXPECT_EQ(viewerRecord.body["permissions"], Json({"view"}));
    EXPECT_EQ(viewerRecord.body["role"], "operator");
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_get_member"), {{"tenantId", "tenant-b"}}, owner).failureText(),
              "HTTP 403: tenant_mismatch");

    // Online (claimOnline's heartbeat) only after: a waiting receiver's second heartbeat in a row is held.
    const EnrolledDevice device = enroll();
    EXPECT_EQ(http->master(QStringLiteral("zembra_master_claim_device"), tenantBody({{"deviceId", device.id.toStdString()}}), viewer)
                  .failureText(),
              "HTTP 403: forbidden");
    EXPECT_EQ(claimOnline(device, owner).body.value("success", false), true);
}

}  // namespace
}  // namespace zembra::test
