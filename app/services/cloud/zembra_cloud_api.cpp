#include "app/services/cloud/zembra_cloud_api.h"

#include "app/config/build_flags.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

namespace zembra {

namespace {

const QString notConfiguredText = QStringLiteral("Backend Zembra non configurato. Imposta ZEMBRA_API_BASE_URL.");
const QString invalidTurnReplyText = QStringLiteral("Risposta TURN non valida dal backend.");

// Detail of a failed status: the reply's "error", else its "message", else the raw body;
// a body that is not a JSON object says "invalid-json".
QString failureDetail(const JsonReply& reply)
{
    // An empty body yields an empty detail, so "invalid-json" appears only when the backend did
    // send something.
    if (!reply.object) {
        return reply.body.isEmpty() ? QString() : QStringLiteral("invalid-json");
    }
    if (json::member(*reply.object, "error")) {
        return json::text(*reply.object, "error");
    }
    if (json::member(*reply.object, "message")) {
        return json::text(*reply.object, "message");
    }
    // Reached only by an object with neither key: {"code":7} is reported exactly as it came.
    return QString::fromUtf8(reply.body);
}

}  // namespace

PulledSignalEvent PulledSignalEvent::fromJson(const Json& object)
{
    PulledSignalEvent event;
    // "seq" wins when both keys are present: {"seq":5,"sequence":9} gives 5, and an object with
    // neither gives 0.
    const std::string_view seqKey = json::member(object, "seq") ? "seq" : "sequence";
    event.seq = json::truncatedInteger(object, seqKey).value_or(0);
    event.kind = json::text(object, "kind");
    // A payload of another type is dropped, so event.payload is an object in every case.
    if (const Json* payload = json::member(object, "payload"); payload && payload->is_object()) {
        event.payload = *payload;
    }
    return event;
}

PullSignalsResponse PullSignalsResponse::fromJson(const Json& reply)
{
    PullSignalsResponse response;
    const Json* events = json::member(reply, "events");
    // A reply without an "events" array counts as a pull with no signals, not as an error. One
    // element with a malformed sequence number still fails the whole pull, because its exception
    // is not caught here.
    if (!events || !events->is_array()) {
        return response;
    }
    for (const Json& element : *events) {
        if (element.is_object()) {
            response.events.push_back(PulledSignalEvent::fromJson(element));
        }
    }
    return response;
}

// The chat fields are not read from this reply and keep their defaults, so chatHeartbeatSupported
// stays false.
HostHeartbeatResponse HostHeartbeatResponse::fromHostHeartbeatJson(const Json& reply)
{
    HostHeartbeatResponse response;
    response.hostId = json::text(reply, "hostId");
    response.hostToken = json::text(reply, "hostToken");
    // An absent or empty value leaves the optional unset. The dereference below relies on this
    // test: non-empty text means the member exists.
    if (!json::text(reply, "assignedSessionId").isEmpty()) {
        const Json* assigned = json::member(reply, "assignedSessionId");
        if (!assigned->is_string()) {
            throw FormatError(QStringLiteral("\"assignedSessionId\" is not a string"));
        }
        response.assignedSessionId = QString::fromStdString(assigned->get<std::string>());
    }
    response.displayName = json::text(reply, "displayName");
    response.tenantId = json::text(reply, "tenantId");
    response.tenantName = json::text(reply, "tenantName");
    response.cloudAccessEnabled = json::flag(reply, "cloudAccessEnabled");
    response.shutdownRequested = json::flag(reply, "shutdownRequested");
    return response;
}

// The match is exact and case-sensitive. Whatever is not listed, an empty platform included, is
// labelled Windows.
QString OnlineHost::platformLabel() const
{
    if (platform == QStringLiteral("android")) {
        return QStringLiteral("Android");
    }
    if (platform == QStringLiteral("ios")) {
        return QStringLiteral("iOS");
    }
    if (platform == QStringLiteral("macos")) {
        return QStringLiteral("macOS");
    }
    if (platform == QStringLiteral("linux")) {
        return QStringLiteral("Linux");
    }
    if (platform == QStringLiteral("web")) {
        return QStringLiteral("Web");
    }
    return QStringLiteral("Windows");
}

ZembraCloudApi::ZembraCloudApi() : ZembraCloudApi(ZembraCloudApiOptions{.baseUrl = ZembraBuildFlags::apiBaseUrl}) {}

ZembraCloudApi::ZembraCloudApi(ZembraCloudApiOptions options)
    : _baseUrl(JsonHttpClient::baseUrlFrom(options.baseUrl))
{
}

QCoro::Task<Json> ZembraCloudApi::_postJson(QString path, Json body, std::chrono::milliseconds limit,
                                           BackendReplyUse use)
{
    if (_baseUrl.isEmpty()) {
        throw StateError(notConfiguredText);
    }
    JsonRequest request{.url = QUrl(_baseUrl + path), .body = std::move(body), .timeout = limit};
    const JsonReply reply = co_await _http.send(std::move(request));
    co_return checkedBackendReply(reply, use, failureDetail);
}

QCoro::Task<void> ZembraCloudApi::signalPush(QString kind, Json payload, QString role, QString sessionId, QString token)
{
    Json body = Json::object();
    body["sessionId"] = sessionId.toStdString();
    body["role"] = role.toStdString();
    body["token"] = token.toStdString();
    body["kind"] = kind.toStdString();
    body["payload"] = std::move(payload);
    co_await _postJson(QStringLiteral("/zembra_signal_push"), std::move(body), signalLimit, BackendReplyUse::none);
}

QCoro::Task<PullSignalsResponse> ZembraCloudApi::signalPull(QString role, QString sessionId, std::int64_t sinceSeq,
                                                            QString token)
{
    Json body = Json::object();
    body["sessionId"] = sessionId.toStdString();
    body["role"] = role.toStdString();
    body["token"] = token.toStdString();
    // The position is the caller's to keep and advance; nothing here remembers the last sequence
    // number seen.
    body["sinceSeq"] = sinceSeq;
    const Json reply = co_await _postJson(QStringLiteral("/zembra_signal_pull"), std::move(body), signalLimit);
    co_return PullSignalsResponse::fromJson(reply);
}

QCoro::Task<std::vector<Json>> ZembraCloudApi::sessionTurnIceServers(QString role, QString sessionId, QString token)
{
    Json body = Json::object();
    body["sessionId"] = sessionId.toStdString();
    body["role"] = role.toStdString();
    body["token"] = token.toStdString();
    const Json reply =
        co_await _postJson(QStringLiteral("/zembra_session_turn_credentials"), std::move(body), defaultLimit);
    const Json* servers = json::member(reply, "iceServers");
    // Unlike a pull, a missing list is an error here. An empty array is accepted and gives an
    // empty result.
    if (!servers || !servers->is_array()) {
        throw StateError(invalidTurnReplyText);
    }
    std::vector<Json> result;
    for (const Json& server : *servers) {
        if (server.is_object()) {
            result.push_back(server);
        }
    }
    co_return result;
}

QCoro::Task<HostHeartbeatResponse> ZembraCloudApi::hostHeartbeat(QString displayName, QString hostId,
                                                                 QString hostToken)
{
    Json body = Json::object();
    body["hostId"] = hostId.toStdString();
    body["displayName"] = displayName.toStdString();
    // A host without a token leaves the key out instead of sending an empty string.
    if (!hostToken.isEmpty()) {
        body["hostToken"] = hostToken.toStdString();
    }
    const Json reply = co_await _postJson(QStringLiteral("/zembra_host_heartbeat"), std::move(body), defaultLimit);
    co_return HostHeartbeatResponse::fromHostHeartbeatJson(reply);
}

QCoro::Task<void> ZembraCloudApi::releaseSession(QString role, QString sessionId, QString token)
{
    Json body = Json::object();
    body["sessionId"] = sessionId.toStdString();
    body["role"] = role.toStdString();
    body["token"] = token.toStdString();
    co_await _postJson(QStringLiteral("/zembra_session_release"), std::move(body), defaultLimit, BackendReplyUse::none);
}

}  // namespace zembra
