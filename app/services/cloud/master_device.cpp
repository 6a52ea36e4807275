/*
 * Reads a tenant's device list from a backend reply: the list reader picks out the usable rows and
 * hands each to the row reader, which fills gaps with defaults.
 */
#include "app/services/cloud/master_device.h"

namespace zembra {

MasterDevice MasterDevice::fromJson(const Json& row)
{
    // A default-constructed row supplies the fallbacks, so they are stated only in the struct: a
    // row without "platform" gets "windows".
    const MasterDevice defaults;
    return MasterDevice{
        .deviceId = json::text(row, "deviceId"),
        .displayName = json::text(row, "displayName"),
        .product = json::text(row, "product"),
        .deviceKind = json::text(row, "deviceKind", defaults.deviceKind),
        .appVersion = json::text(row, "appVersion"),
        .online = json::flag(row, "online"),
        .lastSeenMs = json::truncatedInteger(row, "lastSeenMs").value_or(0),
        .busy = json::flag(row, "busy"),
        .queueHidden = json::flag(row, "queueHidden"),
        .groupId = json::text(row, "groupId"),
        .platform = json::text(row, "platform", defaults.platform),
        .chatGeneration = json::text(row, "chatGeneration"),
        .chatLastDeviceSeq = json::truncatedInteger(row, "chatLastDeviceSeq").value_or(0),
    };
}

QList<MasterDevice> MasterDevice::listFromReply(const Json& reply)
{
    QList<MasterDevice> devices;
    const Json* rows = json::member(reply, "devices");
    if (!rows || !rows->is_array()) {
        return devices;
    }
    for (const Json& row : *rows) {
        // Entries that are not objects are skipped, so an object, a 3 and another object give two
        // devices. A FormatError from a row is not caught and ends the whole list.
        if (row.is_object()) {
            devices.append(fromJson(row));
        }
    }
    return devices;
}

}  // namespace zembra
