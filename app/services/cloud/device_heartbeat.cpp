/*
 * Builds a device's heartbeat reply from the shared presence fields plus the device's own.
 */
#include "app/services/cloud/device_heartbeat.h"

namespace zembra {

DeviceHeartbeat DeviceHeartbeat::fromJson(const Json& reply, const QString& sentDeviceId,
                                          const QString& sentDisplayName)
{
    // The values are positional, base class first, so their order must follow the declaration
    // order of the fields.
    return DeviceHeartbeat{
        PresenceHeartbeat::fromJson(reply),
        json::text(reply, "deviceId", sentDeviceId),
        json::text(reply, "displayName", sentDisplayName),
        nonEmptyText(reply, "sessionToken"),
        json::text(reply, "tenantId"),
        json::text(reply, "tenantName"),
        json::flag(reply, "cloudAccessEnabled"),
    };
}

}  // namespace zembra
