#pragma once

#include "platform/json/json_read.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zembra {

// What the device's and the master console receiver's presence heartbeats both reply with: the
// assigned session and the device chat's state.
struct PresenceHeartbeat {
    // None when missing or empty.
    std::optional<QString> assignedSessionId{};
    bool shutdownRequested = false;
    QString assignmentAuthToken{};
    std::int64_t assignmentAuthExpiresAtMs = 0;
    bool chatHeartbeatSupported = false;
    QString chatGeneration{};
    std::int64_t chatLastOperatorSeq = 0;

    // A number of another JSON type throws FormatError.
    static PresenceHeartbeat fromJson(const Json& reply);

    // The member's text; none when it is missing or empty.
    static std::optional<QString> nonEmptyText(const Json& reply, const char* key);
};

}  // namespace zembra
