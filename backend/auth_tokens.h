#pragma once

#include "backend/backend_state.h"
#include "backend/http_request.h"
#include "backend/token_signer.h"

#include <optional>
#include <utility>

namespace zembra::backend {

// Who a token speaks for: an operator account of the configuration or an enrolled device.
struct Principal {
    QString uid;
    QString email;
    QString tenantId;
    QString role;
    QStringList permissions;
    QString deviceId;
    bool cloudAccess = false;
    QString signInProvider;
};

// Custom sign-in tokens for devices and ID tokens for everyone, in the shape of the cloud
// sign-in service: HS256 JWTs whose claims carry the tenant, the device and the role.
class AuthTokens {
public:
    AuthTokens(BackendState& state, const TokenSigner& signer);

    static QString operatorUid(const QString& email);
    static QString deviceUid(const QString& deviceId);

    // The principal behind a uid as the configuration and state say now; nullopt when it is gone.
    std::optional<Principal> principal(const QString& uid) const;

    QString customToken(const DeviceRecord& device) const;
    // The uid of a valid, unexpired custom token of this backend.
    std::optional<QString> customTokenUid(const QString& token) const;

    QString idToken(const Principal& principal) const;
    int idTokenTtlSeconds() const;

    // What a refresh token of `uid` is bound to: an operator's password, a device's token
    // digest. Empty when the uid is gone.
    QString credential(const QString& uid) const;
    // The signed-in principal an ID token of this backend speaks for, with the token's claims;
    // throws FunctionError 401 for a token that is invalid, expired or whose principal is gone.
    std::pair<Principal, Json> idTokenPrincipal(const QString& idToken) const;

    // The operator signed in behind "authorization: Bearer <ID token>"; throws FunctionError
    // (401 without a valid, unexpired token; 403 when the token is not an operator's).
    Principal operatorFromRequest(const HttpRequest& request) const;

private:
    BackendState& _state;
    const TokenSigner& _signer;
};

}  // namespace zembra::backend
