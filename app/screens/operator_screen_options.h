#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace zembra {

class ZembraMasterApi;

// The parameters of one operator tab, fixed for the tab's life.
struct OperatorScreenOptions {
    ZembraMasterApi* masterApi = nullptr;  // borrowed from the master console
    QString tenantId{};
    std::optional<QString> initialDeviceId{};
    std::optional<QString> initialChatNotificationPayload{};
    QString kind = QStringLiteral("quick_support");  // or "system_agent"
    bool canManageDevices = false;
    // The host's display name when a claim succeeds; none once the session has ended.
    std::function<void(const std::optional<QString>& hostDisplayName)> onSessionChanged{};
};

}  // namespace zembra
