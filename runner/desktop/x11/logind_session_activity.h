#pragma once

#include "runner/desktop/session_activity.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <map>

namespace zembra {

// The login session's activity as logind reports it on the system bus (the session's "Active"
// property and the manager's PrepareForSleep signal), and the application's activation from Qt.
// Without a reachable logind the session simply never changes.
class LogindSessionActivity : public QObject, public SessionActivity {
    Q_OBJECT

public:
    explicit LogindSessionActivity(QDBusConnection bus = QDBusConnection::systemBus());

    bool applicationActive() override;
    Token addObserver(SessionNotification notification, std::function<void()> handler) override;
    void removeObserver(Token token) override;

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void watchSession(const QString& path);
    void readActive();
    void setActive(bool active);
    void notify(SessionNotification notification);

    QDBusConnection _bus;
    QString _sessionPath;
    bool _active = true;
    Token _nextToken = 1;
    std::map<Token, std::pair<SessionNotification, std::function<void()>>> _observers;
};

}  // namespace zembra
