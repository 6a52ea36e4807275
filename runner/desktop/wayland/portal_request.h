#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

namespace zembra {

// A portal call that answers through a Request object. The answer's signal is subscribed before
// the call, at the path the handle token gives, so no answer is missed; the object deletes itself
// once `then` ran. A call the portal refuses outright answers as a failure (2) with no results.
class PortalRequest : public QObject {
    Q_OBJECT

public:
    using Then = std::function<void(uint response, const QVariantMap& results)>;

    static constexpr uint success = 0;
    static constexpr uint cancelled = 1;
    static constexpr uint failed = 2;

    // `arguments` come before the options, `after` after them.
    static void call(QDBusConnection bus, const QString& interface, const QString& method, QVariantList arguments,
                     QVariantMap options, Then then, QObject* parent, QVariantList after = {});

    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");

private Q_SLOTS:
    void handleResponse(uint response, const QVariantMap& results);

private:
    PortalRequest(QDBusConnection bus, Then then, QObject* parent);
    bool subscribe(const QString& requestPath);
    void unsubscribe();
    void answer(uint response, const QVariantMap& results);

    QDBusConnection _bus;
    Then _then;
    QString _path;
    bool _answered = false;
};

}  // namespace zembra
