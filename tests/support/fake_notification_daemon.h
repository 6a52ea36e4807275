#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <vector>

namespace zembra::test {

// A dbus-daemon of the test's own, so parallel tests never share a bus name.
class PrivateSessionBus {
public:
    // On an abstract socket, which only this network namespace sees; with `socketFolder`, on a
    // socket file there, which programs in other namespaces reach too.
    explicit PrivateSessionBus(const QString& socketFolder = {});
    ~PrivateSessionBus();

    // Empty when the daemon could not start; `failure()` then says why.
    const QString& address() const { return _address; }
    const QString& failure() const { return _failure; }

    // A new connection to this bus under a name unique to this process.
    QDBusConnection connect(const QString& name);

private:
    QProcess _daemon;
    QString _address;
    QString _failure;
    QStringList _connections;
};

// A notification server of our own: org.freedesktop.Notifications on a given connection.
class FakeNotificationDaemon : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification {
        uint serverId;
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
    };

    struct Options {
        QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
        // Ids of the server, far from the client's own counter so a mix-up shows.
        uint firstId = 7001;
        // A hung server: it holds every call and never answers.
        bool hung = false;
    };

    FakeNotificationDaemon(QDBusConnection bus, Options options);
    ~FakeNotificationDaemon() override;

    // False when the name or the object could not be registered.
    bool isRegistered() const { return _registered; }

    const std::vector<Notification>& notifications() const { return _notifications; }
    int capabilityCalls() const { return _capabilityCalls; }

    // What the server sends when the user clicks: ActionInvoked, from this daemon's connection.
    void invokeAction(uint serverId, const QString& actionKey);
    void closeNotification(uint serverId, uint reason);

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion);

private:
    QDBusConnection _bus;
    Options _options;
    bool _registered = false;
    uint _nextId;
    int _capabilityCalls = 0;
    std::vector<Notification> _notifications;
};

// Sends ActionInvoked as if from the server, but from `bus`.
void sendActionInvoked(QDBusConnection& bus, uint serverId, const QString& actionKey);

}  // namespace zembra::test
