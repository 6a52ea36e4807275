#pragma once

#include <QString>

namespace zembra {

// The credentials a receiving device was issued at enrolment; both are non-empty when handed out.
struct DeviceIdentity {
    QString deviceId{};
    QString deviceToken{};

    bool operator==(const DeviceIdentity&) const = default;
};

}  // namespace zembra
