#pragma once

#include "app/services/cloud/presence_heartbeat.h"

#include <QString>

namespace zembra {

// The reply of the presence heartbeat of a receiver running inside the master console.
struct MasterReceiveHeartbeat : PresenceHeartbeat {
    QString deviceId{};
    QString displayName{};
    // The receiver's session token.
    QString hostToken{};

    // A number of another JSON type throws FormatError.
    static MasterReceiveHeartbeat fromJson(const Json& reply);
};

}  // namespace zembra
