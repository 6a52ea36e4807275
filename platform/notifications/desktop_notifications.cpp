#include "platform/notifications/desktop_notifications.h"

#include "platform/errors/errors.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <qcoro6/qcoro/qcorodbuspendingcall.h>

namespace zembra {

namespace {

// The key the server reports when the notification itself (not a button) is clicked.
const QString defaultActionKey = QStringLiteral("default");

PlatformError callError(const QDBusMessage& reply)
{
    return PlatformError(reply.errorName(), reply.errorMessage());
}

}  // namespace

const QString DesktopNotifications::serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString DesktopNotifications::objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString DesktopNotifications::interfaceName = QStringLiteral("org.freedesktop.Notifications");

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), _bus(std::move(bus))
{
}

QCoro::Task<bool> DesktopNotifications::initialize(TapHandler onTap)
{
    if (!_bus.isConnected()) {
        throw PlatformError(QStringLiteral("no_session_bus"), _bus.lastError().message());
    }
    _onTap = std::move(onTap);
    if (!_subscribed) {
        // Every sender is heard here; each tap is checked against the server that showed it.
        _subscribed = _bus.connect(QString(), objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                                   SLOT(onActionInvoked(uint, QString, QDBusMessage))) &&
                      _bus.connect(QString(), objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                                   SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
        if (!_subscribed) {
            throw PlatformError(QStringLiteral("subscribe_failed"), _bus.lastError().message());
        }
        auto* watcher = new QDBusServiceWatcher(serviceName, _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopNotifications::onServiceOwnerChanged);
    }
    QPointer<DesktopNotifications> self(this);
    co_await readCapabilities();
    co_return bool(self);
}

QCoro::Task<void> DesktopNotifications::readCapabilities()
{
    QPointer<DesktopNotifications> self(this);
    // A named call: the awaiter keeps a reference to it across the suspension.
    const QDBusPendingCall pending = _bus.asyncCall(
        QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("GetCapabilities")));
    const QDBusMessage reply = co_await pending;
    if (!self) {
        co_return;
    }
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw callError(reply);
    }
    _bodyMarkup = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
    _owner = reply.service();
}

QCoro::Task<void> DesktopNotifications::show(int id, QString title, QString body, std::optional<QString> payload,
                                             QList<NotificationAction> actions)
{
    QPointer<DesktopNotifications> self(this);
    // Asked each time: the server may have been replaced by one that reads markup.
    co_await readCapabilities();
    if (!self) {
        co_return;
    }
    // Only the keys offered on this notification count as its taps; the server may send any text.
    QStringList actionKeys{defaultActionKey};
    QStringList offered{defaultActionKey, QStringLiteral("Apri")};  // key, label
    for (const NotificationAction& action : actions) {
        // The default key is the notification itself; a button must not stand for it.
        if (action.key != defaultActionKey && !actionKeys.contains(action.key)) {
            actionKeys << action.key;
            offered << action.key << action.label;
        }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("Notify"));
    call << QStringLiteral("Zembra")  // app_name
         // replaces_id 0: always a new notification; our own ids mean nothing to the server.
         << uint(0) << QString()  // app_icon
         << title
         // Chat text comes from the other party: it must not be read as markup.
         << (_bodyMarkup ? body.toHtmlEscaped() : body)
         << offered
         << QVariantMap() << int(-1);
    const QDBusPendingCall pending = _bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (!self) {
        co_return;
    }
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw callError(reply);
    }
    const uint serverId = reply.arguments().value(0).toUInt();
    if (_shown.erase(serverId) > 0) {
        _shownOrder.remove(serverId);
    }
    while (int(_shown.size()) >= maxTracked) {
        _shown.erase(_shownOrder.front());
        _shownOrder.pop_front();
    }
    _shown[serverId] = Shown{.id = id, .payload = payload, .server = reply.service(), .actionKeys = actionKeys};
    _shownOrder.push_back(serverId);
}

void DesktopNotifications::onActionInvoked(uint serverId, const QString& actionKey, const QDBusMessage& message)
{
    const auto it = _shown.find(serverId);
    if (it == _shown.end() || message.service() != it->second.server || message.service() != _owner || !_onTap
        || !it->second.actionKeys.contains(actionKey)) {
        return;
    }
    const NotificationResponse response{
        .notificationId = it->second.id,
        .actionId = actionKey == defaultActionKey ? QString() : actionKey,
        .payload = it->second.payload,
    };
    try {
        _onTap(response);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Notification tap failed: %s\n", qPrintable(errorText(error)));
    }
}

void DesktopNotifications::onNotificationClosed(uint serverId, uint, const QDBusMessage& message)
{
    const auto it = _shown.find(serverId);
    if (it == _shown.end() || message.service() != it->second.server) {
        return;
    }
    _shown.erase(it);
    _shownOrder.remove(serverId);
}

void DesktopNotifications::onServiceOwnerChanged(const QString&, const QString&, const QString& newOwner)
{
    _owner = newOwner;
}

}  // namespace zembra
