#include "app/services/cloud/device_heartbeat.h"

namespace zembra {

namespace {

std::optional<QString> nonEmptyText(const Json& reply, const char* key)
{
    QString value = json::text(reply, key);
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

DeviceHeartbeat DeviceHeartbeat::fromJson(const Json& reply, const QString& sentDeviceId,
                                          const QString& sentDisplayName)
{
    return DeviceHeartbeat{
        .deviceId = json::text(reply, "deviceId", sentDeviceId),
        .displayName = json::text(reply, "displayName", sentDisplayName),
        .assignedSessionId = nonEmptyText(reply, "assignedSessionId"),
        .sessionToken = nonEmptyText(reply, "sessionToken"),
        .tenantId = json::text(reply, "tenantId"),
        .tenantName = json::text(reply, "tenantName"),
        .cloudAccessEnabled = json::flag(reply, "cloudAccessEnabled"),
        .shutdownRequested = json::flag(reply, "shutdownRequested"),
        .assignmentAuthToken = json::text(reply, "assignmentAuthToken"),
        .assignmentAuthExpiresAtMs = json::truncatedInteger(reply, "assignmentAuthExpiresAtMs").value_or(0),
        .chatHeartbeatSupported = json::flag(reply, "chatHeartbeatSupported"),
        .chatGeneration = json::text(reply, "chatGeneration"),
        .chatLastOperatorSeq = json::truncatedInteger(reply, "chatLastOperatorSeq").value_or(0),
    };
}

}  // namespace zembra
