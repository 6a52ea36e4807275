#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

// Signs and checks JSON Web Tokens (HS256) with a key drawn at start and never stored, so
// tokens from an earlier run of the backend are worthless after a restart.
class TokenSigner {
public:
    TokenSigner();

    QString sign(const Json& claims) const;
    // The claims of a token whose header names HS256 and whose signature is this backend's;
    // nullopt for anything else. Expiry and audience are the caller's checks.
    std::optional<Json> verify(const QString& token) const;

private:
    QByteArray signature(const QByteArray& signingInput) const;

    QByteArray _key;
};

}  // namespace zembra::backend
