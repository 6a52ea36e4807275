#pragma once

#include "app/services/desktop/chat_notification_deduplicator.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

class DesktopNotifications;
struct NotificationAction;
struct NotificationResponse;

// Desktop notifications for chat messages, over the session's notification service.
class ZembraWindowsNotifications {
public:
    using ChatHandler = std::function<void(const QString& payload)>;
    using ConnectHandler = std::function<void(const QString& deviceId)>;

    struct Options {
        // Makes the platform's notifications on first use; the default uses the session bus.
        std::function<std::unique_ptr<DesktopNotifications>()> createPlugin{};
        ChatNotificationDeduplicator::Options deduplicator{};
    };

    // The process-wide service.
    static ZembraWindowsNotifications& instance();

    explicit ZembraWindowsNotifications(Options options);
    ~ZembraWindowsNotifications();

    // Called once by the app entry; a platform failure reaches the caller.
    QCoro::Task<void> initialize();

    // Never fails: failures are printed as "Chat notification failed: " and the error.
    QCoro::Task<void> showChatMessage(const QString& text, const QString& notificationId,
                                      const QString& title = QStringLiteral("Nuovo messaggio Zembra"),
                                      const std::optional<QString>& tapPayload = std::nullopt);

    // A receiver waiting in the queue: a tap on the notification or its "Connetti" button reaches
    // the connect handler with the device id. Never fails: failures are printed as
    // "Connect notification failed: " and the error.
    QCoro::Task<void> showQueuedDevice(const QString& deviceId, const QString& title, const QString& body);

    // Names one registration of the chat handler.
    using ChatHandlerToken = std::uint64_t;

    // The last registration wins; an empty handler removes it. A tap that arrived earlier is delivered now.
    ChatHandlerToken setChatHandler(ChatHandler handler);
    // Removes the handler only while it is still the one `token` registered, so a screen that goes
    // away does not take the slot from the one that registered after it. Delivers nothing.
    void clearChatHandler(ChatHandlerToken token);

    // The receiver of "connect:" taps; a device id that arrived earlier is delivered now. An empty
    // handler removes it.
    void setConnectHandler(ConnectHandler handler);

    static QString chatNotificationPayload(const QString& id, const QString& kind,
                                           const std::optional<QString>& generation = std::nullopt);

    // A tapped chat notification's payload as `chatNotificationPayload` writes it.
    struct ChatTap {
        QString kind{};
        QString id{};
        // The text form of "generation"; none when the payload has none (or null).
        std::optional<QString> generation{};
    };
    // None for text that is not JSON, not an object of "type" "chat", or has no or an empty "id".
    static std::optional<ChatTap> readChatNotificationPayload(const QString& payload);

    bool isInitialized() const;

private:
    struct State;

    static QCoro::Task<void> _ensureInitialized(std::shared_ptr<State> state);
    static QCoro::Task<void> _initialize(std::shared_ptr<State> state);
    static QCoro::Task<void> _showNow(std::shared_ptr<State> state, QString text, QString title,
                                      std::optional<QString> tapPayload, QList<NotificationAction> actions = {});
    static void _handleNotificationResponse(State& state, const NotificationResponse& response);
    static void _dispatchChatPayload(State& state, const QString& payload);

    std::shared_ptr<State> _state;
};

// Asks the process-wide service to show a chat message and returns without waiting for it.
void showChatNotificationWithoutWaiting(const QString& text, const QString& notificationId, const QString& title,
                                        const QString& tapPayload);

// Lower-case hex SHA-256 of the compact JSON array [kind, scope, messageId].
QString chatNotificationId(const QString& kind, const QStringList& scope, const QString& messageId);
// The same with a scope of one text.
QString chatNotificationId(const QString& kind, const QString& scope, const QString& messageId);

}  // namespace zembra
