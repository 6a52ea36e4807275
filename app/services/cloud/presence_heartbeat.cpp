/*
 * Reads the fields that both kinds of presence heartbeat share; their own readers call this one
 * for the base part.
 */
#include "app/services/cloud/presence_heartbeat.h"

namespace zembra {

// Folds an empty text into none, so callers test one condition: "" and a missing key both mean no
// value.
std::optional<QString> PresenceHeartbeat::nonEmptyText(const Json& reply, const char* key)
{
    QString value = json::text(reply, key);
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

PresenceHeartbeat PresenceHeartbeat::fromJson(const Json& reply)
{
    // Missing integers become 0, so a 0 here cannot be told from one the backend sent.
    return PresenceHeartbeat{
        .assignedSessionId = nonEmptyText(reply, "assignedSessionId"),
        .shutdownRequested = json::flag(reply, "shutdownRequested"),
        .assignmentAuthToken = json::text(reply, "assignmentAuthToken"),
        .assignmentAuthExpiresAtMs = json::truncatedInteger(reply, "assignmentAuthExpiresAtMs").value_or(0),
        .chatHeartbeatSupported = json::flag(reply, "chatHeartbeatSupported"),
        .chatGeneration = json::text(reply, "chatGeneration"),
        .chatLastOperatorSeq = json::truncatedInteger(reply, "chatLastOperatorSeq").value_or(0),
    };
}

}  // namespace zembra
