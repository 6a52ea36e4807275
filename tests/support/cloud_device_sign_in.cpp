/*
 * Takes a test device from a deployment package to a signed-in cloud session in three steps that
 * build on each other. Enrolment yields a device id and token, these are exchanged for a custom
 * token, and that token signs in the given FirebaseAuth. The JSON bodies come from plain
 * functions, while the requests share one small coroutine.
 */
#include "tests/support/cloud_device_sign_in.h"

#include "platform/http/json_http_client.h"
#include "platform/json/json_read.h"

namespace zembra::test {

namespace {

// URL and body are taken by value, so the coroutine frame owns them across the suspension. For a
// failed reply the lambda supplies the raw response body as the error text.
QCoro::Task<Json> call(JsonHttpClient& http, QString url, Json body)
{
    JsonRequest request{.url = QUrl(url), .body = std::move(body)};
    const JsonReply reply = co_await http.send(std::move(request));
    co_return checkedReplyObject(reply, [](const JsonReply& failed) { return QString::fromUtf8(failed.body); });
}

// GCC 12 co_await temporaries: the JSON is built outside the coroutine.
Json enrolmentBody(const BackendPackage& package)
{
    return {{"packageId", package.id.toStdString()},
            {"packageToken", package.token.toStdString()},
            {"displayName", "PC cloud"},
            {"appVersion", "1.0.96"},
            {"deviceKind", "quick_support"},
            {"platform", "macos"}};
}

Json identityBody(const Json& enrolled)
{
    return {{"deviceId", json::text(enrolled, "deviceId").toStdString()},
            {"deviceToken", json::text(enrolled, "deviceToken").toStdString()}};
}

}  // namespace

// The backend and auth are held by reference across several suspensions, so the caller must keep
// both alive until the task completes.
QCoro::Task<QString> signInCloudDevice(const BackendProcess& backend, FirebaseAuth& auth, BackendPackage package)
{
    JsonHttpClient http;
    Json enrolment = enrolmentBody(package);
    // GCC 12 co_await temporaries: every argument named first.
    QString enrolUrl = backend.baseUrl() + QStringLiteral("/zembra_device_enroll_with_package");
    const Json enrolled = co_await call(http, std::move(enrolUrl), std::move(enrolment));
    const QString deviceId = json::text(enrolled, "deviceId");
    Json identity = identityBody(enrolled);
    QString mintUrl = backend.baseUrl() + QStringLiteral("/zembra_device_create_cloud_auth_token");
    const Json minted = co_await call(http, std::move(mintUrl), std::move(identity));
    QString customToken = json::text(minted, "customToken");
    co_await auth.signInWithCustomToken(std::move(customToken));
    co_return deviceId;
}

}  // namespace zembra::test
