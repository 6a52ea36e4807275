#include "app/services/cloud/master_receive_heartbeat.h"

namespace zembra {

MasterReceiveHeartbeat MasterReceiveHeartbeat::fromJson(const Json& reply)
{
    QString assigned = json::text(reply, "assignedSessionId");
    return MasterReceiveHeartbeat{
        .deviceId = json::text(reply, "deviceId"),
        .displayName = json::text(reply, "displayName"),
        .hostToken = json::text(reply, "hostToken"),
        .assignedSessionId = assigned.isEmpty() ? std::nullopt : std::optional<QString>(assigned),
        .shutdownRequested = json::flag(reply, "shutdownRequested"),
        .assignmentAuthToken = json::text(reply, "assignmentAuthToken"),
        .assignmentAuthExpiresAtMs = json::truncatedInteger(reply, "assignmentAuthExpiresAtMs").value_or(0),
        .chatHeartbeatSupported = json::flag(reply, "chatHeartbeatSupported"),
        .chatGeneration = json::text(reply, "chatGeneration"),
        .chatLastOperatorSeq = json::truncatedInteger(reply, "chatLastOperatorSeq").value_or(0),
    };
}

}  // namespace zembra
