#include "backend/backend_server.h"

#include <QHttpServerResponse>
#include <QJsonObject>

namespace zembra::backend {

BackendServer::BackendServer(QObject* parent) : QObject(parent)
{
    _http.route(QStringLiteral("/health"), []() -> QHttpServerResponse {
        return QHttpServerResponse(QJsonObject{{QStringLiteral("ok"), true}});
    });
}

quint16 BackendServer::listen(const QHostAddress& address, quint16 port)
{
    return _http.listen(address, port);
}

}  // namespace zembra::backend
