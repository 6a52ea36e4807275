/*
 * Derives a username and credential from the shared secret on each call and stores neither; the
 * caller supplies the current time.
 */
#include "backend/turn_credentials.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace zembra::backend {

TurnCredentials::TurnCredentials(TurnSettings settings) : _settings(std::move(settings)) {}

Json TurnCredentials::iceServers(const QString& id, qint64 nowSeconds) const
{
    Json servers = Json::array();
    if (!_settings.urls.isEmpty() && !_settings.secret.isEmpty()) {
        // The expiry is part of the signed text, so changing it invalidates the credential: time
        // 1000, lifetime 3600 and id "ab" give "4600:ab".
        const QString username = QString::number(nowSeconds + _settings.ttlSeconds) + QLatin1Char(':') + id;
        const QByteArray credential =
            QMessageAuthenticationCode::hash(username.toUtf8(), _settings.secret.toUtf8(), QCryptographicHash::Sha1)
                .toBase64();
        Json urls = Json::array();
        for (const QString& url : _settings.urls) {
            urls.push_back(url.toStdString());
        }
        // All URLs share this one entry and its credential.
        servers.push_back({{"urls", urls}, {"username", username.toStdString()}, {"credential", credential.toStdString()}});
    }
    return {{"iceServers", servers}};
}

}  // namespace zembra::backend
