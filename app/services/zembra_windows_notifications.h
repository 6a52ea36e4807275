#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Desktop notifications for chat messages, over the session's notification service.
class ZembraWindowsNotifications {
public:
    using ChatHandler = std::function<void(const QString& payload)>;

    static ZembraWindowsNotifications& instance();

    // Called once by the app entry; a platform failure reaches the caller.
    QCoro::Task<void> initialize();

    // Never fails: failures are printed as "Chat notification failed: " and the error.
    QCoro::Task<void> showChatMessage(const QString& text, const QString& notificationId,
                                      const QString& title = QStringLiteral("Nuovo messaggio Zembra"),
                                      const std::optional<QString>& tapPayload = std::nullopt);

    // The last registration wins; an empty handler removes it. A tap that arrived earlier is delivered now.
    void setChatHandler(ChatHandler handler);

    static QString chatNotificationPayload(const QString& id, const QString& kind,
                                           const std::optional<QString>& generation = std::nullopt);
};

// Lower-case hex SHA-256 of the JSON array [kind, scope, messageId].
QString chatNotificationId(const QString& kind, const QString& scope, const QString& messageId);

}  // namespace zembra
