#include "runner/desktop/x11/logind_session_activity.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <vector>

namespace zembra {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

LogindSessionActivity::LogindSessionActivity(QDBusConnection bus) : _bus(std::move(bus))
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            notify(SessionNotification::applicationDidBecomeActive);
        }
    });
    if (!_bus.isConnected()) {
        return;
    }
    _bus.connect(service, managerPath, managerInterface, QStringLiteral("PrepareForSleep"), this,
                 SLOT(onPrepareForSleep(bool)));
    // "auto" is the caller's own session, or else the user's graphical one.
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface,
                                                       QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (!reply.isError()) {
            watchSession(reply.value().path());
        }
    });
}

void LogindSessionActivity::watchSession(const QString& path)
{
    _sessionPath = path;
    _bus.connect(service, path, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    readActive();
}

void LogindSessionActivity::readActive()
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, _sessionPath, propertiesInterface, QStringLiteral("Get"));
    call << sessionInterface << QStringLiteral("Active");
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *finished;
        if (!reply.isError()) {
            setActive(reply.value().variant().toBool());
        }
    });
}

void LogindSessionActivity::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        notify(SessionNotification::willSleep);
    }
}

void LogindSessionActivity::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                const QStringList& invalidated)
{
    if (interface != sessionInterface) {
        return;
    }
    auto active = changed.find(QStringLiteral("Active"));
    if (active != changed.end()) {
        setActive(active->toBool());
    } else if (invalidated.contains(QStringLiteral("Active"))) {
        readActive();
    }
}

void LogindSessionActivity::setActive(bool active)
{
    if (active == _active) {
        return;
    }
    _active = active;
    notify(active ? SessionNotification::sessionDidBecomeActive : SessionNotification::sessionDidResignActive);
}

bool LogindSessionActivity::applicationActive()
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

SessionActivity::Token LogindSessionActivity::addObserver(SessionNotification notification,
                                                          std::function<void()> handler)
{
    Token token = _nextToken++;
    _observers[token] = {notification, std::move(handler)};
    return token;
}

void LogindSessionActivity::removeObserver(Token token)
{
    _observers.erase(token);
}

void LogindSessionActivity::notify(SessionNotification notification)
{
    // A handler may add or remove observers.
    std::vector<std::function<void()>> handlers;
    for (const auto& [token, observer] : _observers) {
        if (observer.first == notification) {
            handlers.push_back(observer.second);
        }
    }
    for (const auto& handler : handlers) {
        handler();
    }
}

}  // namespace zembra
