#pragma once

#include "platform/json/json_read.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zembra {

// The reply of a device's presence heartbeat.
struct DeviceHeartbeat {
    QString deviceId{};
    QString displayName{};
    std::optional<QString> assignedSessionId{};
    std::optional<QString> sessionToken{};
    QString tenantId{};
    QString tenantName{};
    bool cloudAccessEnabled = false;
    bool shutdownRequested = false;
    QString assignmentAuthToken{};
    std::int64_t assignmentAuthExpiresAtMs = 0;
    bool chatHeartbeatSupported = false;
    QString chatGeneration{};
    std::int64_t chatLastOperatorSeq = 0;

    // Missing ids and names fall back to what was sent; a number of another JSON type throws FormatError.
    static DeviceHeartbeat fromJson(const Json& reply, const QString& sentDeviceId, const QString& sentDisplayName);
};

}  // namespace zembra
