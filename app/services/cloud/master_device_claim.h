#pragma once

#include "platform/json/json_read.h"

#include <QString>

namespace zembra {

// The backend's answer to an operator claiming a device for a session.
struct MasterDeviceClaim {
    QString sessionId{};
    // The operator's session token.
    QString operatorToken{};
    QString hostDisplayName = QStringLiteral("PC remoto");

    static MasterDeviceClaim fromJson(const Json& reply);
};

}  // namespace zembra
