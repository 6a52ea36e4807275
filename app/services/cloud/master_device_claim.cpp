/*
 * Reads a claim reply; the host name falls back to the struct's own default, so that text is
 * written in one place.
 */
#include "app/services/cloud/master_device_claim.h"

namespace zembra {

MasterDeviceClaim MasterDeviceClaim::fromJson(const Json& reply)
{
    return MasterDeviceClaim{
        .sessionId = json::text(reply, "sessionId"),
        .operatorToken = json::text(reply, "operatorToken"),
        .hostDisplayName = json::text(reply, "hostDisplayName", MasterDeviceClaim{}.hostDisplayName),
    };
}

}  // namespace zembra
