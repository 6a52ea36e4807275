/*
 * Carries out one portal call whose real answer comes later as a Response signal. The static call
 * creates a request object, subscribes it at the predicted path, sends the message and moves the
 * subscription if the reply names another path. The signal and an error reply both end in answer,
 * which lets just the first one through to the callback.
 */
#include "runner/desktop/wayland/portal_request.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <cstdio>

namespace zembra {

namespace {

// The counter gives each request of this process its own path, so two running at once cannot
// receive each other's Response.
QString nextToken()
{
    static quint64 counter = 0;
    return QStringLiteral("zembra%1").arg(++counter);
}

}  // namespace

PortalRequest::PortalRequest(QDBusConnection bus, Then then, QObject* parent)
    : QObject(parent), _bus(std::move(bus)), _then(std::move(then))
{
}

void PortalRequest::call(QDBusConnection bus, const QString& interface, const QString& method, QVariantList arguments,
                         QVariantMap options, Then then, QObject* parent, QVariantList after)
{
    // Owned by the parent: if the parent deletes it before an answer, the callback does not run.
    auto* request = new PortalRequest(bus, std::move(then), parent);
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    // The portal names the request after the caller's unique name without its colon, dots as underscores.
    const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    // For the unique name :1.42 and token zembra7 the path ends in /1_42/zembra7.
    request->subscribe(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    // The options map goes in as one argument, while the list after it is joined element by
    // element.
    arguments.append(options);
    arguments.append(after);
    message.setArguments(arguments);
    // As a child of the request the watcher goes away with it, so the handler never sees a deleted
    // request.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), request);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request, [request, method](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            std::fprintf(stderr, "portal %s: %s\n", qPrintable(method), qPrintable(reply.error().message()));
            request->answer(failed, {});
            return;
        }
        // An older portal may pick a path of its own.
        const QString handle = reply.value().path();
        // An answered request is only waiting for its deletion and must not subscribe again.
        if (handle != request->_path && !request->_answered) {
            request->unsubscribe();
            request->subscribe(handle);
        }
    });
}

bool PortalRequest::subscribe(const QString& requestPath)
{
    // Kept so that unsubscribe names the same path that was connected.
    _path = requestPath;
    return _bus.connect(service, _path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                        this, SLOT(handleResponse(uint, QVariantMap)));
}

void PortalRequest::unsubscribe()
{
    _bus.disconnect(service, _path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), this,
                    SLOT(handleResponse(uint, QVariantMap)));
}

void PortalRequest::handleResponse(uint response, const QVariantMap& results)
{
    answer(response, results);
}

void PortalRequest::answer(uint response, const QVariantMap& results)
{
    if (_answered) {
        return;
    }
    // Set before the callback runs, so a later signal or error reply finds the request closed.
    // Deletion is deferred because this runs inside a handler of the request or of its child
    // watcher.
    _answered = true;
    unsubscribe();
    deleteLater();
    _then(response, results);
}

}  // namespace zembra
