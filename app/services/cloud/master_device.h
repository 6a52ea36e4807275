#pragma once

#include "platform/json/json_read.h"

#include <QList>
#include <QString>
#include <cstdint>

namespace zembra {

// One row of a tenant's device list.
struct MasterDevice {
    QString deviceId{};
    QString displayName{};
    QString product{};
    QString deviceKind = QStringLiteral("quick_support");
    QString appVersion{};
    bool online = false;
    std::int64_t lastSeenMs = 0;
    bool busy = false;
    bool queueHidden = false;
    QString groupId{};
    QString platform = QStringLiteral("windows");
    // Empty when the device has no device chat.
    QString chatGeneration{};
    std::int64_t chatLastDeviceSeq = 0;

    // A number of another JSON type throws FormatError.
    static MasterDevice fromJson(const Json& row);
    // The objects of the reply's "devices" list in reply order; no list gives no devices.
    static QList<MasterDevice> listFromReply(const Json& reply);
};

}  // namespace zembra
