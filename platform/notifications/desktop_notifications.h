#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

class QDBusMessage;

namespace zembra {

// A tap on one of our notifications: the action's id (empty for the notification itself) and
// the payload it was shown with.
struct NotificationResponse {
    int notificationId = 0;
    QString actionId;
    std::optional<QString> payload;
};

// A button of a notification: the key its tap comes back with, and the label shown.
struct NotificationAction {
    QString key;
    QString label;
};

// Desktop notifications over the freedesktop notification service (org.freedesktop.Notifications).
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    using TapHandler = std::function<void(const NotificationResponse& response)>;

    static const QString serviceName;
    static const QString objectPath;
    static const QString interfaceName;

    // A server that never reports its notifications closed must not grow the table without end;
    // a tap on a notification this old is dropped.
    static constexpr int maxTracked = 256;

    explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);

    // Reaches the notification service and subscribes to its taps. True when notifications are
    // available; a bus or service failure throws PlatformError.
    QCoro::Task<bool> initialize(TapHandler onTap);

    // Shows one notification; `id` is ours and comes back in the tap. `actions` are buttons beside
    // the notification's own "Apri"; a tap on one reports its key as the action id.
    QCoro::Task<void> show(int id, QString title, QString body, std::optional<QString> payload,
                           QList<NotificationAction> actions = {});

    int trackedCount() const { return int(_shown.size()); }

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& actionKey, const QDBusMessage& message);
    void onNotificationClosed(uint serverId, uint reason, const QDBusMessage& message);
    void onServiceOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

private:
    // Notes whether the server reads markup in bodies; a failed call throws PlatformError.
    QCoro::Task<void> readCapabilities();

    struct Shown {
        int id;
        std::optional<QString> payload;
        QString server;  // unique bus name that answered the Notify call
        QStringList actionKeys;  // the keys offered with it; any other key is not a tap of ours
    };

    QDBusConnection _bus;
    TapHandler _onTap;
    bool _subscribed = false;
    bool _bodyMarkup = false;
    // Unique bus name that currently owns the notification service; only it is heard.
    QString _owner;
    std::map<uint, Shown> _shown;
    std::list<uint> _shownOrder;  // oldest first
};

}  // namespace zembra
