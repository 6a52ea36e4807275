#pragma once

#include "app/services/cloud/device_identity.h"
#include "platform/json/json_read.h"

namespace zembra {

// A receiver paired through a mobile invitation: its credentials and the tenant it belongs to.
struct MobileQsAssociation {
    DeviceIdentity identity{};
    QString tenantId{};
    QString tenantName{};
    QString displayName{};

    Json toJson() const;
    // The value must be an object whose five keys all hold texts; anything else throws FormatError.
    static MobileQsAssociation fromJson(const Json& value);

    bool operator==(const MobileQsAssociation&) const = default;
};

}  // namespace zembra
