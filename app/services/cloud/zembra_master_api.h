#pragma once

#include "app/config/build_settings.h"
#include "app/services/cloud/backend_reply.h"
#include "app/services/cloud/master_device.h"
#include "app/services/cloud/master_device_claim.h"
#include "app/services/cloud/master_receive_heartbeat.h"
#include "platform/http/json_http_client.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zembra {

// The backend client of a signed-in tenant user: the device list, claims, removal, renaming and
// the device chat of the operator, and the presence of a receiver inside the master console.
// Every request carries the user's ID token and the installation's trusted device identifier.
class ZembraMasterApi {
public:
    // The signed-in user's current ID token; none when nobody is signed in.
    using IdTokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;

    struct Options {
        IdTokenProvider idTokenProvider{};
        QString baseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
    };

    struct DeviceChatRequest {
        QString action{};
        QString deviceId{};
        std::optional<QString> generation{};
        QString tenantId{};
        std::optional<QString> text{};
        std::optional<QString> pushToken{};
        std::optional<QString> platform{};
        bool asReceiver = false;
    };

    struct ReceiveHeartbeatRequest {
        bool chatHeartbeat = false;
        QString displayName{};
        bool requestAssignmentAuth = false;
        QString tenantId{};
    };

    static inline const QString appVersion = QStringLiteral("1.0.96");

    explicit ZembraMasterApi(Options options);
    ~ZembraMasterApi();

    ZembraMasterApi(const ZembraMasterApi&) = delete;
    ZembraMasterApi& operator=(const ZembraMasterApi&) = delete;

    QCoro::Task<QList<MasterDevice>> listDevices(QString tenantId, QString deviceKind = QStringLiteral("quick_support"));
    // Fails when the reply lacks the session id or the operator token.
    QCoro::Task<MasterDeviceClaim> claimDevice(QString deviceId, QString tenantId);
    // Whether the backend asked the device to shut down.
    QCoro::Task<bool> removeDeviceFromQueue(QString deviceId, QString tenantId);
    QCoro::Task<void> renameDevice(QString deviceId, QString displayName, QString tenantId);
    // The reply object as the backend sent it.
    QCoro::Task<Json> deviceChat(DeviceChatRequest request);
    QCoro::Task<MasterReceiveHeartbeat> receiveHeartbeat(ReceiveHeartbeatRequest request);
    QCoro::Task<void> receiveGoOffline(QString tenantId);
    // What the backend knows of the signed-in member: the reply object as it is.
    QCoro::Task<Json> getMember(QString tenantId);

private:
    QCoro::Task<Json> _postJson(QString name, Json body, std::chrono::milliseconds limit,
                                BackendReplyUse use = BackendReplyUse::result);

    IdTokenProvider _idTokenProvider;
    QString _baseUrl;
    JsonHttpClient _http;
    // Cleared by the destructor; a call resuming after that stops instead of touching members.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
