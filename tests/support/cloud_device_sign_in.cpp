#include "tests/support/cloud_device_sign_in.h"

#include "platform/http/json_http_client.h"
#include "platform/json/json_read.h"

namespace zembra::test {

namespace {

QCoro::Task<Json> call(JsonHttpClient& http, QString url, Json body)
{
    JsonRequest request{.url = QUrl(url), .body = std::move(body)};
    const JsonReply reply = co_await http.send(std::move(request));
    co_return checkedReplyObject(reply, [](const JsonReply& failed) { return QString::fromUtf8(failed.body); });
}

}  // namespace

QCoro::Task<QString> signInCloudDevice(const BackendProcess& backend, FirebaseAuth& auth, BackendPackage package)
{
    JsonHttpClient http;
    Json enrolment = {{"packageId", package.id.toStdString()},
                      {"packageToken", package.token.toStdString()},
                      {"displayName", "PC cloud"},
                      {"appVersion", "1.0.96"},
                      {"deviceKind", "quick_support"},
                      {"platform", "macos"}};
    // Every argument named first: GCC 12 mishandles temporaries made inside a co_await operand.
    QString enrolUrl = backend.baseUrl() + QStringLiteral("/zembra_device_enroll_with_package");
    const Json enrolled = co_await call(http, std::move(enrolUrl), std::move(enrolment));
    const QString deviceId = json::text(enrolled, "deviceId");
    Json identity = {{"deviceId", deviceId.toStdString()}, {"deviceToken", json::text(enrolled, "deviceToken").toStdString()}};
    QString mintUrl = backend.baseUrl() + QStringLiteral("/zembra_device_create_cloud_auth_token");
    const Json minted = co_await call(http, std::move(mintUrl), std::move(identity));
    QString customToken = json::text(minted, "customToken");
    co_await auth.signInWithCustomToken(std::move(customToken));
    co_return deviceId;
}

}  // namespace zembra::test
