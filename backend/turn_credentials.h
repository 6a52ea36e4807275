#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

struct TurnSettings {
    QStringList urls;
    QString secret;
    int ttlSeconds = 3600;
};

// Time-limited TURN credentials in the TURN REST form that coturn checks with its shared secret
// (use-auth-secret): username "<expiry unix seconds>:<id>", credential base64(HMAC-SHA1(secret, username)).
class TurnCredentials {
public:
    explicit TurnCredentials(TurnSettings settings);

    // {"iceServers": [...]}, with one server entry when TURN is configured and none otherwise.
    Json iceServers(const QString& id, qint64 nowSeconds) const;

private:
    TurnSettings _settings;
};

}  // namespace zembra::backend
