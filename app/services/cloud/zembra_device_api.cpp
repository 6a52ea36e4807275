#include "app/services/cloud/zembra_device_api.h"

#include "platform/errors/errors.h"

namespace zembra {

namespace {

using namespace std::chrono_literals;

// The device chat is polled by the receiver; a reply later than this is of no use to it.
constexpr auto deviceChatLimit = 10s;
// Every other call: long enough for a slow backend start, short enough that a stalled
// connection does not hold the receiver's presence loop for good.
constexpr auto requestLimit = 30s;

// The mobile profile keeps id and token in one record under this fixed key instead of two separate
// items. The pending entry is only removed here, by clearIdentity.
const QString associationKey = QStringLiteral("zembra.mobile-qs.association");
const QString pendingKey = QStringLiteral("zembra.mobile-qs.pending");

std::string utf8(const QString& text) { return text.toStdString(); }

Json credentials(const DeviceIdentity& identity)
{
    return Json{{"deviceId", utf8(identity.deviceId)}, {"deviceToken", utf8(identity.deviceToken)}};
}

// Gives checkedReplyObject its message: the reply's own error text if there is a JSON object,
// otherwise the Italian fallback, which also covers an object without that text.
QString failureDetail(const JsonReply& reply)
{
    const QString fallback = QStringLiteral("Errore del backend Zembra");
    return reply.object ? json::text(*reply.object, "error", fallback) : fallback;
}

// The flag must be a copy of _alive taken before the suspension: once the object is gone, reaching
// _alive through it would itself touch freed memory.
void ensureAlive(const std::shared_ptr<bool>& alive)
{
    if (!*alive) {
        throw StateError(QStringLiteral("Client del dispositivo chiuso."));
    }
}

}  // namespace

// Trimming here lets enroll treat a package id or token of spaces alone as missing.
ZembraDeviceApi::ZembraDeviceApi(Options options)
    : _store(std::move(options.store)),
      _profile(std::move(options.profile)),
      _packageId(options.packageId.trimmed()),
      _packageToken(options.packageToken.trimmed()),
      _baseUrl(JsonHttpClient::baseUrlFrom(options.baseUrl))
{
}

ZembraDeviceApi::~ZembraDeviceApi() { *_alive = false; }

// An empty profile gives zembra.deviceId and a profile "lab" gives zembra.lab.deviceId. Changing
// the format would leave identities already stored under the old keys unread.
QString ZembraDeviceApi::deviceIdKey() const
{
    return _profile.isEmpty() ? QStringLiteral("zembra.deviceId") : QStringLiteral("zembra.%1.deviceId").arg(_profile);
}

QString ZembraDeviceApi::deviceTokenKey() const
{
    return _profile.isEmpty() ? QStringLiteral("zembra.deviceToken")
                              : QStringLiteral("zembra.%1.deviceToken").arg(_profile);
}

QCoro::Task<Json> ZembraDeviceApi::_postJson(QString functionName, Json body, std::chrono::milliseconds limit,
                                            BackendReplyUse use)
{
    if (_baseUrl.isEmpty()) {
        throw StateError(QStringLiteral("Backend Zembra non configurato."));
    }
    // Named first: GCC 12 co_await temporaries.
    JsonRequest request{.url = QUrl(_baseUrl + QLatin1Char('/') + functionName), .body = std::move(body), .timeout = limit};
    JsonReply reply = co_await _http.send(std::move(request));
    co_return checkedBackendReply(reply, use, failureDetail);
}

QCoro::Task<DeviceIdentity> ZembraDeviceApi::enroll(QString displayName)
{
    if (_packageId.isEmpty() || _packageToken.isEmpty()) {
        throw StateError(QStringLiteral("Profilo aziendale QS non configurato."));
    }
    const auto alive = _alive;
    Json body{
        {"packageId", utf8(_packageId)},
        {"packageToken", utf8(_packageToken)},
        {"displayName", utf8(displayName)},
        {"appVersion", utf8(appVersion)},
        {"deviceKind", "quick_support"},
        {"platform", "macos"},
    };
    const Json reply =
        co_await _postJson(QStringLiteral("zembra_device_enroll_with_package"), std::move(body), requestLimit);
    ensureAlive(alive);
    DeviceIdentity identity{.deviceId = json::text(reply, "deviceId"), .deviceToken = json::text(reply, "deviceToken")};
    // Both parts are required before anything is written, so an incomplete reply leaves a stored
    // identity untouched.
    if (identity.deviceId.isEmpty() || identity.deviceToken.isEmpty()) {
        throw StateError(QStringLiteral("Risposta di enrollment Zembra non valida."));
    }
    // On a first enrolment outside the mobile profile, a failure between the two writes leaves an
    // id without a token, which readIdentity reports as no identity.
    co_await _store.write(deviceIdKey(), identity.deviceId);
    ensureAlive(alive);
    co_await _store.write(deviceTokenKey(), identity.deviceToken);
    co_return identity;
}

QCoro::Task<void> ZembraDeviceApi::syncDeploymentPackage(DeviceIdentity identity)
{
    Json body = credentials(identity);
    body["packageId"] = utf8(_packageId);
    body["packageToken"] = utf8(_packageToken);
    co_await _postJson(QStringLiteral("zembra_device_sync_deployment_package"), std::move(body), requestLimit,
                       BackendReplyUse::none);
}

QCoro::Task<DeviceHeartbeat> ZembraDeviceApi::heartbeat(HeartbeatRequest request)
{
    Json body = credentials(request.identity);
    body["displayName"] = utf8(request.displayName);
    body["appVersion"] = utf8(appVersion);
    body["platform"] = "macos";
    // Flags go out only when set; a false one is left out of the body rather than sent as false.
    if (request.requestAssignmentAuth) {
        body["requestAssignmentAuth"] = true;
    }
    if (request.chatHeartbeat) {
        body["chatHeartbeat"] = true;
    }
    const Json reply = co_await _postJson(QStringLiteral("zembra_device_heartbeat"), std::move(body), requestLimit);
    // The request is still whole here, since the body was built from copies of its texts, so the
    // id and name can accompany the reply.
    co_return DeviceHeartbeat::fromJson(reply, request.identity.deviceId, request.displayName);
}

QCoro::Task<Json> ZembraDeviceApi::deviceChat(DeviceChatRequest request)
{
    Json body = credentials(request.identity);
    body["action"] = utf8(request.action);
    json::putPresentTexts(body, {{"generation", request.generation},
                                 {"text", request.text},
                                 {"pushToken", request.pushToken},
                                 {"platform", request.platform}});
    co_return co_await _postJson(QStringLiteral("zembra_device_chat"), std::move(body), deviceChatLimit);
}

QCoro::Task<QString> ZembraDeviceApi::createCloudAuthToken(DeviceIdentity identity)
{
    const Json reply =
        co_await _postJson(QStringLiteral("zembra_device_create_cloud_auth_token"), credentials(identity), requestLimit);
    // Trimmed before the test, so a token of spaces alone is refused like a missing one.
    QString token = json::text(reply, "customToken").trimmed();
    if (token.isEmpty()) {
        throw StateError(QStringLiteral("Il backend non ha restituito il token Cloud."));
    }
    co_return token;
}

QCoro::Task<QString> ZembraDeviceApi::renameDevice(QString displayName, DeviceIdentity identity)
{
    // Kept apart from the body, which is moved away before the reply arrives and the name is
    // needed again.
    const QString sent = displayName.trimmed();
    Json body = credentials(identity);
    body["displayName"] = utf8(sent);
    const Json reply = co_await _postJson(QStringLiteral("zembra_device_rename"), std::move(body), requestLimit);
    co_return json::text(reply, "displayName", sent);
}

QCoro::Task<void> ZembraDeviceApi::goOffline(DeviceIdentity identity)
{
    co_await _postJson(QStringLiteral("zembra_device_go_offline"), credentials(identity), requestLimit, BackendReplyUse::none);
}

QCoro::Task<void> ZembraDeviceApi::mobileGoOffline(DeviceIdentity identity)
{
    co_await _postJson(QStringLiteral("zembra_mobile_go_offline"), credentials(identity), requestLimit, BackendReplyUse::none);
}

QCoro::Task<std::optional<DeviceIdentity>> ZembraDeviceApi::readIdentity()
{
    if (_profile == mobileQsProfile) {
        std::optional<MobileQsAssociation> association = co_await readMobileAssociation();
        if (!association) {
            co_return std::nullopt;
        }
        co_return association->identity;
    }
    const auto alive = _alive;
    const QString tokenKey = deviceTokenKey();
    std::optional<QString> deviceId = co_await _store.read(deviceIdKey());
    ensureAlive(alive);
    std::optional<QString> deviceToken = co_await _store.read(tokenKey);
    // An empty item counts as missing, and half a pair is no identity: an id with no token gives
    // nullopt.
    if (!deviceId || deviceId->isEmpty() || !deviceToken || deviceToken->isEmpty()) {
        co_return std::nullopt;
    }
    co_return DeviceIdentity{.deviceId = *deviceId, .deviceToken = *deviceToken};
}

QCoro::Task<std::optional<MobileQsAssociation>> ZembraDeviceApi::readMobileAssociation()
{
    std::optional<QString> stored = co_await _store.read(associationKey);
    // Only a missing entry means no association; an empty one still goes on to the parser.
    if (!stored) {
        co_return std::nullopt;
    }
    const Json value = json::parseWithoutQuoting(stored->toUtf8(), QStringLiteral("associazione mobile: JSON non valido"));
    co_return MobileQsAssociation::fromJson(value);
}

QCoro::Task<void> ZembraDeviceApi::clearIdentity()
{
    const auto alive = _alive;
    const bool mobile = _profile == mobileQsProfile;
    // Both keys are worked out before the first removal, while the members certainly exist. The
    // item readIdentity depends on goes first, so if the second removal fails it already finds no
    // identity.
    const QString first = mobile ? associationKey : deviceIdKey();
    const QString second = mobile ? pendingKey : deviceTokenKey();
    co_await _store.remove(first);
    ensureAlive(alive);
    co_await _store.remove(second);
}

}  // namespace zembra
