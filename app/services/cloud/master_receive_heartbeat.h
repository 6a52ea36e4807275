#pragma once

#include "platform/json/json_read.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zembra {

// The reply of the presence heartbeat of a receiver running inside the master console.
struct MasterReceiveHeartbeat {
    QString deviceId{};
    QString displayName{};
    // The receiver's session token.
    QString hostToken{};
    std::optional<QString> assignedSessionId{};
    bool shutdownRequested = false;
    QString assignmentAuthToken{};
    std::int64_t assignmentAuthExpiresAtMs = 0;
    bool chatHeartbeatSupported = false;
    QString chatGeneration{};
    std::int64_t chatLastOperatorSeq = 0;

    // A number of another JSON type throws FormatError.
    static MasterReceiveHeartbeat fromJson(const Json& reply);
};

}  // namespace zembra
