/*
 * Adds the console receiver's own fields to the shared presence part, which comes first because
 * the values are positional.
 */
#include "app/services/cloud/master_receive_heartbeat.h"

namespace zembra {

MasterReceiveHeartbeat MasterReceiveHeartbeat::fromJson(const Json& reply)
{
    return MasterReceiveHeartbeat{
        PresenceHeartbeat::fromJson(reply),
        json::text(reply, "deviceId"),
        json::text(reply, "displayName"),
        json::text(reply, "hostToken"),
    };
}

}  // namespace zembra
