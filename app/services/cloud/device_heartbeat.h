#pragma once

#include "app/services/cloud/presence_heartbeat.h"

#include <QString>
#include <optional>

namespace zembra {

// The reply of a device's presence heartbeat.
struct DeviceHeartbeat : PresenceHeartbeat {
    QString deviceId{};
    QString displayName{};
    std::optional<QString> sessionToken{};
    QString tenantId{};
    QString tenantName{};
    bool cloudAccessEnabled = false;

    // Missing ids and names fall back to what was sent; a number of another JSON type throws FormatError.
    static DeviceHeartbeat fromJson(const Json& reply, const QString& sentDeviceId, const QString& sentDisplayName);
};

}  // namespace zembra
