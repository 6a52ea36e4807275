#include "app/services/cloud/zembra_master_api.h"

#include "app/services/cloud/zembra_trusted_device_identity.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"

namespace zembra {

namespace {

using namespace std::chrono_literals;

// Every master request: a claim or listing that takes longer is reported rather than awaited.
constexpr auto requestLimit = 25s;
// The device chat is polled; a later reply is of no use to the conversation.
constexpr auto deviceChatLimit = 10s;

std::string utf8(const QString& text) { return text.toStdString(); }

// Throws rather than returning a result, so the resumed coroutine leaves at once and its caller
// gets an error.
void ensureAlive(const std::shared_ptr<bool>& alive)
{
    if (!*alive) {
        throw StateError(QStringLiteral("Client master chiuso."));
    }
}

}  // namespace

ZembraMasterApi::ZembraMasterApi(Options options)
    : _idTokenProvider(std::move(options.idTokenProvider)), _baseUrl(JsonHttpClient::baseUrlFrom(options.baseUrl))
{
}

// Suspended calls share ownership of the flag, so it is still there to read as false when they
// wake after this.
ZembraMasterApi::~ZembraMasterApi() { *_alive = false; }

QCoro::Task<Json> ZembraMasterApi::_postJson(QString name, Json body, std::chrono::milliseconds limit,
                                            BackendReplyUse use)
{
    const auto alive = _alive;
    // No co_await inside a conditional expression: GCC 12 co_await temporaries.
    std::optional<QString> provided;
    if (_idTokenProvider) {
        provided = co_await _idTokenProvider();
        ensureAlive(alive);
    }
    QString token;
    if (provided) {
        token = provided->trimmed();
    }
    if (token.isEmpty()) {
        throw StateError(QStringLiteral("Accedi a Zembra Host per continuare."));
    }
    if (_baseUrl.isEmpty()) {
        throw StateError(QStringLiteral("Backend Zembra non configurato."));
    }
    const QString deviceId = (co_await ZembraTrustedDeviceIdentity::getDeviceId()).trimmed();
    ensureAlive(alive);
    if (deviceId.isEmpty()) {
        throw StateError(QStringLiteral("Identificativo della postazione non disponibile."));
    }
    JsonRequest request{.url = QUrl(_baseUrl + QLatin1Char('/') + name), .body = std::move(body), .timeout = limit};
    request.headers.push_back({QByteArrayLiteral("authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()});
    request.headers.push_back({QByteArrayLiteral("x-zembra-device-id"), deviceId.toUtf8()});
    request.headers.push_back({QByteArrayLiteral("x-zembra-device-platform"), QByteArrayLiteral("macos")});
    JsonReply reply = co_await _http.send(std::move(request));
    co_return checkedBackendReply(reply, use, [&name](const JsonReply& failed) {
        if (failed.status == 404) {
            return QStringLiteral("Funzione backend \"%1\" non trovata. "
                                  "Distribuisci le Cloud Functions aggiornate sul progetto Zembra.")
                .arg(name);
        }
        const QString fallback = QStringLiteral("Errore del backend Zembra");
        return failed.object ? json::text(*failed.object, "error", fallback) : fallback;
    });
}

QCoro::Task<QList<MasterDevice>> ZembraMasterApi::listDevices(QString tenantId, QString deviceKind)
{
    Json body{{"tenantId", utf8(tenantId)}, {"deviceKind", utf8(deviceKind)}};
    const Json reply = co_await _postJson(QStringLiteral("zembra_master_list_devices"), std::move(body), requestLimit);
    co_return MasterDevice::listFromReply(reply);
}

QCoro::Task<MasterDeviceClaim> ZembraMasterApi::claimDevice(QString deviceId, QString tenantId)
{
    Json body{{"tenantId", utf8(tenantId)}, {"deviceId", utf8(deviceId)}};
    const Json reply = co_await _postJson(QStringLiteral("zembra_master_claim_device"), std::move(body), requestLimit);
    // The backend has already answered the claim at this point, so a caller that tries again after
    // the error below sends a second claim.
    MasterDeviceClaim claim = MasterDeviceClaim::fromJson(reply);
    // Without both the operator could never join the session it just took from the queue.
    if (claim.sessionId.isEmpty() || claim.operatorToken.isEmpty()) {
        throw StateError(QStringLiteral("Risposta di connessione Zembra non valida."));
    }
    co_return claim;
}

QCoro::Task<bool> ZembraMasterApi::removeDeviceFromQueue(QString deviceId, QString tenantId)
{
    Json body{{"tenantId", utf8(tenantId)}, {"deviceId", utf8(deviceId)}};
    const Json reply =
        co_await _postJson(QStringLiteral("zembra_master_remove_device_from_queue"), std::move(body), requestLimit);
    // False does not mean that the removal failed: a failed call has thrown before this line.
    co_return json::flag(reply, "shutdownRequested");
}

QCoro::Task<void> ZembraMasterApi::renameDevice(QString deviceId, QString displayName, QString tenantId)
{
    Json body{{"tenantId", utf8(tenantId)}, {"deviceId", utf8(deviceId)}, {"displayName", utf8(displayName.trimmed())}};
    co_await _postJson(QStringLiteral("zembra_master_rename_device"), std::move(body), requestLimit, BackendReplyUse::none);
}

// asReceiver is sent even when false, unlike the heartbeat flags. The inner limit times only the
// HTTP exchange: after a token that took 4 s, up to 14 s could pass, so the outer limit ends the
// wait at 10 s.
QCoro::Task<Json> ZembraMasterApi::deviceChat(DeviceChatRequest request)
{
    Json body{
        {"tenantId", utf8(request.tenantId)},
        {"deviceId", utf8(request.deviceId)},
        {"action", utf8(request.action)},
        {"asReceiver", request.asReceiver},
    };
    json::putPresentTexts(body, {{"generation", request.generation},
                                 {"text", request.text},
                                 {"pushToken", request.pushToken},
                                 {"platform", request.platform}});
    // The limit covers the whole call, the ID token included.
    co_return co_await withTimeout(
        _postJson(QStringLiteral("zembra_master_device_chat"), std::move(body), deviceChatLimit), deviceChatLimit);
}

QCoro::Task<MasterReceiveHeartbeat> ZembraMasterApi::receiveHeartbeat(ReceiveHeartbeatRequest request)
{
    // The body names no device; the header added in _postJson carries the installation's
    // identifier.
    Json body{
        {"tenantId", utf8(request.tenantId)},
        {"displayName", utf8(request.displayName)},
        {"appVersion", utf8(appVersion)},
    };
    if (request.requestAssignmentAuth) {
        body["requestAssignmentAuth"] = true;
    }
    if (request.chatHeartbeat) {
        body["chatHeartbeat"] = true;
    }
    const Json reply =
        co_await _postJson(QStringLiteral("zembra_master_receive_heartbeat"), std::move(body), requestLimit);
    co_return MasterReceiveHeartbeat::fromJson(reply);
}

QCoro::Task<void> ZembraMasterApi::receiveGoOffline(QString tenantId)
{
    Json body{{"tenantId", utf8(tenantId)}};
    co_await _postJson(QStringLiteral("zembra_master_receive_go_offline"), std::move(body), requestLimit,
                       BackendReplyUse::none);
}

QCoro::Task<Json> ZembraMasterApi::getMember(QString tenantId)
{
    Json body{{"tenantId", utf8(tenantId)}};
    co_return co_await _postJson(QStringLiteral("zembra_master_get_member"), std::move(body), requestLimit);
}

}  // namespace zembra
