#pragma once

#include "app/config/build_settings.h"
#include "app/services/cloud/backend_reply.h"
#include "app/services/cloud/device_heartbeat.h"
#include "app/services/cloud/device_identity.h"
#include "app/services/cloud/mobile_qs_association.h"
#include "app/services/cloud/secure_device_credential_store.h"
#include "platform/http/json_http_client.h"

#include <QString>
#include <memory>
#include <optional>

namespace zembra {

// The backend client of a receiving device: enrolment with the organisation's deployment package,
// the credentials in the keychain, presence heartbeats, the device chat, the tenant cloud sign-in
// token, renaming and the offline notice. Keeps nothing between calls.
class ZembraDeviceApi {
public:
    struct Options {
        SecureDeviceCredentialStore store{};
        // Empty for a desktop receiver; "mobile-qs" when paired through a mobile invitation; any
        // other text keeps a separate set of keychain items.
        QString profile{};
        QString packageId{};
        QString packageToken{};
        QString baseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
    };

    struct HeartbeatRequest {
        bool chatHeartbeat = false;
        QString displayName{};
        DeviceIdentity identity{};
        bool requestAssignmentAuth = false;
    };

    struct DeviceChatRequest {
        QString action{};
        std::optional<QString> generation{};
        DeviceIdentity identity{};
        std::optional<QString> text{};
        std::optional<QString> pushToken{};
        std::optional<QString> platform{};
    };

    static inline const QString mobileQsProfile = QStringLiteral("mobile-qs");
    static inline const QString appVersion = QStringLiteral("1.0.96");

    explicit ZembraDeviceApi(Options options);
    ~ZembraDeviceApi();

    ZembraDeviceApi(const ZembraDeviceApi&) = delete;
    ZembraDeviceApi& operator=(const ZembraDeviceApi&) = delete;

    // Enrols with the deployment package and stores the issued identity in the keychain.
    QCoro::Task<DeviceIdentity> enroll(QString displayName);
    QCoro::Task<void> syncDeploymentPackage(DeviceIdentity identity);
    QCoro::Task<DeviceHeartbeat> heartbeat(HeartbeatRequest request);
    // The reply object as the backend sent it.
    QCoro::Task<Json> deviceChat(DeviceChatRequest request);
    // The custom sign-in token for the tenant cloud, trimmed.
    QCoro::Task<QString> createCloudAuthToken(DeviceIdentity identity);
    // The name the backend kept, or the trimmed name sent when it names none.
    QCoro::Task<QString> renameDevice(QString displayName, DeviceIdentity identity);
    QCoro::Task<void> goOffline(DeviceIdentity identity);
    QCoro::Task<void> mobileGoOffline(DeviceIdentity identity);

    QCoro::Task<std::optional<DeviceIdentity>> readIdentity();
    QCoro::Task<std::optional<MobileQsAssociation>> readMobileAssociation();
    QCoro::Task<void> clearIdentity();

    QString profile() const { return _profile; }
    QString deviceIdKey() const;
    QString deviceTokenKey() const;

private:
    QCoro::Task<Json> _postJson(QString functionName, Json body, std::chrono::milliseconds limit,
                                BackendReplyUse use = BackendReplyUse::result);

    SecureDeviceCredentialStore _store;
    QString _profile;
    QString _packageId;
    QString _packageToken;
    QString _baseUrl;
    JsonHttpClient _http;
    // Cleared by the destructor; a call resuming after that stops instead of touching members.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
