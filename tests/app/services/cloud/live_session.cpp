/*
 * Brings a running backend to the point where one session has both an operator and a host, using
 * raw JSON posts and none of the cloud client classes. Each step feeds the next: enrolment gives
 * the device credentials, the heartbeat sends them, sign-in gives the ID token, and the claim
 * joins that token to the device id. A second heartbeat then returns the host's token. One helper
 * sends every request and throws on a bad reply, so no step runs after a failed one.
 */
#include "tests/app/services/cloud/live_session.h"

#include "platform/http/json_http_client.h"
#include "platform/json/json_read.h"

#include <stdexcept>

namespace zembra::test {

namespace {

// The arguments taken by value live in the coroutine's frame across the wait for the reply. `http`
// is only a reference, so the caller has to keep the client alive until the task ends.
QCoro::Task<Json> call(JsonHttpClient& http, QString url, Json body, std::vector<HttpHeader> headers = {})
{
    JsonRequest request{.url = QUrl(url), .body = std::move(body), .headers = std::move(headers)};
    const JsonReply reply = co_await http.send(std::move(request));
    // A success status is not enough: a reply without a JSON object fails too, since the callers
    // read named fields from the result.
    if (!reply.isSuccessStatus() || !reply.object) {
        throw std::runtime_error(url.toStdString() + " failed: " + std::to_string(reply.status) + " " +
                                 reply.body.toStdString());
    }
    co_return *reply.object;
}

}  // namespace

QCoro::Task<LiveSession> openLiveSession(const BackendProcess& backend)
{
    JsonHttpClient http;
    const QString base = backend.baseUrl();
    LiveSession session;

    Json enrol = Json::object();
    enrol["packageId"] = backend.packageId().toStdString();
    enrol["packageToken"] = backend.packageToken().toStdString();
    enrol["displayName"] = "Mac di prova";
    enrol["appVersion"] = "1.0.96";
    enrol["deviceKind"] = "quick_support";
    enrol["platform"] = "macos";
    const Json enrolled = co_await call(http, base + "/zembra_device_enroll_with_package", enrol);
    session.deviceId = json::text(enrolled, "deviceId");
    session.deviceToken = json::text(enrolled, "deviceToken");

    // Built once and sent twice. `call` takes its body by value, so the first heartbeat leaves
    // this object intact for the second.
    Json beat = Json::object();
    beat["deviceId"] = session.deviceId.toStdString();
    beat["deviceToken"] = session.deviceToken.toStdString();
    beat["displayName"] = "Mac di prova";
    beat["appVersion"] = "1.0.96";
    beat["platform"] = "macos";
    co_await call(http, base + "/zembra_device_heartbeat", beat);

    Json signIn = Json::object();
    signIn["email"] = backend.operatorEmail().toStdString();
    signIn["password"] = backend.operatorPassword().toStdString();
    signIn["returnSecureToken"] = true;
    const Json signedIn =
        co_await call(http, base + "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=test-key", signIn);
    // An ID token consists of ASCII characters, so the Latin-1 conversion loses nothing.
    const QByteArray idToken = json::text(signedIn, "idToken").toLatin1();

    Json claim = Json::object();
    claim["tenantId"] = backend.tenantId().toStdString();
    claim["deviceId"] = session.deviceId.toStdString();
    // The device id in the header stands for the operator's installation, while the receiver being
    // claimed is named in the body.
    std::vector<HttpHeader> headers = {{"authorization", "Bearer " + idToken},
                                       {"x-zembra-device-id", "live-session-test-installation-000000000000"},
                                       {"x-zembra-device-platform", "macos"}};
    const Json claimed = co_await call(http, base + "/zembra_master_claim_device", claim, std::move(headers));
    session.sessionId = json::text(claimed, "sessionId");
    session.operatorToken = json::text(claimed, "operatorToken");

    const Json assigned = co_await call(http, base + "/zembra_device_heartbeat", beat);
    session.hostToken = json::text(assigned, "sessionToken");
    // The session id is compared as well, because a host token for a different session would not
    // pair with the operator token from the claim.
    if (session.sessionId.isEmpty() || session.operatorToken.isEmpty() || session.hostToken.isEmpty() ||
        json::text(assigned, "assignedSessionId") != session.sessionId) {
        throw std::runtime_error("the backend did not assign the claimed session");
    }
    co_return session;
}

}  // namespace zembra::test
