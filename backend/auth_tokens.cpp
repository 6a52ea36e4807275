#include "backend/auth_tokens.h"

#include "backend/function_error.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace zembra::backend {

namespace {

// The audience the cloud sign-in service requires of custom tokens.
const std::string customTokenAudience =
    "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";

// The cloud sign-in service accepts custom tokens for at most an hour.
constexpr std::int64_t customTokenTtlSeconds = 3600;

// These prefixes are part of each uid handed out, so changing one leaves the uids in existing
// tokens without a principal. Neither may be a prefix of the other, or the branches below would
// mix the two kinds.
const QString operatorPrefix = QStringLiteral("zembra-operator-");
const QString devicePrefix = QStringLiteral("zembra-device-");

std::int64_t nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::string text(const QString& value)
{
    return value.toStdString();
}

// A claim that is absent or not text reads as empty.
QString claimText(const Json& claims, const char* key)
{
    auto it = claims.find(key);
    return it != claims.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

AuthTokens::AuthTokens(BackendState& state, const TokenSigner& signer) : _state(state), _signer(signer) {}

QString AuthTokens::operatorUid(const QString& email)
{
    // Stable across restarts and free of the address itself.
    const QByteArray digest = QCryptographicHash::hash(email.toLower().toUtf8(), QCryptographicHash::Sha256);
    // The first 24 hex digits are 12 bytes, or 96 bits, of the digest. As the address is lowered
    // before hashing, its spelling in capitals does not change the uid.
    return operatorPrefix + QString::fromLatin1(digest.toHex().left(24));
}

QString AuthTokens::deviceUid(const QString& deviceId)
{
    return devicePrefix + deviceId;
}

std::optional<Principal> AuthTokens::principal(const QString& uid) const
{
    if (uid.startsWith(operatorPrefix)) {
        for (const OperatorConfig& account : _state.config().operators) {
            if (operatorUid(account.email) == uid) {
                const TenantConfig* tenant = _state.config().tenant(account.tenantId);
                Principal member;
                member.uid = uid;
                member.email = account.email;
                member.tenantId = account.tenantId;
                member.role = account.role;
                member.permissions = account.permissions;
                member.cloudAccess = tenant && tenant->cloudAccess;
                member.signInProvider = QStringLiteral("password");
                return member;
            }
        }
        return std::nullopt;
    }
    if (uid.startsWith(devicePrefix)) {
        DeviceRecord* device = _state.device(uid.mid(devicePrefix.size()));
        if (!device || !device->ownerUid.isEmpty() || !_state.isActive(*device)) {
            return std::nullopt;
        }
        const TenantConfig* tenant = _state.config().tenant(device->tenantId);
        Principal signedInDevice;
        signedInDevice.uid = uid;
        signedInDevice.tenantId = device->tenantId;
        signedInDevice.deviceId = device->id;
        signedInDevice.cloudAccess = tenant && tenant->cloudAccess;
        signedInDevice.signInProvider = QStringLiteral("custom");
        return signedInDevice;
    }
    return std::nullopt;
}

QString AuthTokens::customToken(const DeviceRecord& device) const
{
    const std::int64_t now = nowSeconds();
    const QString uid = deviceUid(device.id);
    const TenantConfig* tenant = _state.config().tenant(device.tenantId);
    const std::string issuer = "zembra-backend@" + text(_state.config().projectId);
    // Issuer and subject are the same backend identity; the device itself is named in "uid". With
    // an issue time of 1000 the token expires at 4600.
    return _signer.sign({{"iss", issuer},
                         {"sub", issuer},
                         {"aud", customTokenAudience},
                         {"iat", now},
                         {"exp", now + customTokenTtlSeconds},
                         {"uid", text(uid)},
                         {"claims",
                          {{"zembraCloudAccess", tenant && tenant->cloudAccess},
                           {"zembraTenantId", text(device.tenantId)},
                           {"zembraDeviceId", text(device.id)}}}});
}

std::optional<QString> AuthTokens::customTokenUid(const QString& token) const
{
    auto claims = _signer.verify(token);
    // ID tokens come from the same signer but carry the project id as audience, so this comparison
    // keeps them from passing as custom tokens. A missing audience reads as null and fails too.
    if (!claims || claims->value("aud", Json()) != Json(customTokenAudience)) {
        return std::nullopt;
    }
    auto exp = claims->find("exp");
    // The token is already expired in the second named by "exp": with a value of 4600 it is
    // accepted at 4599 and refused at 4600.
    if (exp == claims->end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= nowSeconds()) {
        return std::nullopt;
    }
    const QString uid = claimText(*claims, "uid");
    if (uid.isEmpty()) {
        return std::nullopt;
    }
    return uid;
}

int AuthTokens::idTokenTtlSeconds() const
{
    return _state.config().idTokenTtlSeconds;
}

QString AuthTokens::idToken(const Principal& principal) const
{
    const std::int64_t now = nowSeconds();
    const std::string project = text(_state.config().projectId);
    // Starting from an object makes a device's identities go out as {} and not as null.
    Json identities = Json::object();
    if (!principal.email.isEmpty()) {
        identities["email"] = Json::array({text(principal.email)});
    }
    Json claims = {{"iss", "https://securetoken.google.com/" + project},
                   {"aud", project},
                   {"auth_time", now},
                   {"user_id", text(principal.uid)},
                   {"sub", text(principal.uid)},
                   {"iat", now},
                   {"exp", now + idTokenTtlSeconds()}};
    if (!principal.email.isEmpty()) {
        claims["email"] = text(principal.email);
        claims["email_verified"] = true;
    }
    claims["firebase"] = {{"identities", identities}, {"sign_in_provider", text(principal.signInProvider)}};
    claims["zembraCloudAccess"] = principal.cloudAccess;
    claims["zembraTenantId"] = text(principal.tenantId);
    if (!principal.deviceId.isEmpty()) {
        claims["zembraDeviceId"] = text(principal.deviceId);
    }
    if (!principal.role.isEmpty()) {
        claims["zembraRole"] = text(principal.role);
    }
    return _signer.sign(claims);
}

QString AuthTokens::credential(const QString& uid) const
{
    // This does not ask whether a device is active. The sign-in routes call principal first for
    // that.
    if (uid.startsWith(operatorPrefix)) {
        for (const OperatorConfig& account : _state.config().operators) {
            if (operatorUid(account.email) == uid) {
                return account.password;
            }
        }
    } else if (uid.startsWith(devicePrefix)) {
        if (DeviceRecord* device = _state.device(uid.mid(devicePrefix.size()))) {
            return QString::fromLatin1(device->tokenDigest.toHex());
        }
    }
    return {};
}

std::pair<Principal, Json> AuthTokens::idTokenPrincipal(const QString& idToken) const
{
    auto claims = _signer.verify(idToken);
    const std::string project = text(_state.config().projectId);
    // The order matters: claims may be read only once verification has returned some.
    if (!claims || claims->value("aud", Json()) != Json(project)
        || claims->value("iss", Json()) != Json("https://securetoken.google.com/" + project)) {
        throw FunctionError(401, QStringLiteral("invalid_id_token"));
    }
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer()) {
        throw FunctionError(401, QStringLiteral("invalid_id_token"));
    }
    // Expiry has its own error code, so a client can tell a token that needs refreshing from one
    // that is invalid.
    if (exp->get<std::int64_t>() <= nowSeconds()) {
        throw FunctionError(401, QStringLiteral("id_token_expired"));
    }
    // Role, tenant and cloud access come from the present configuration, so a changed role applies
    // before the token expires. The claims returned alongside still show what held when it was
    // issued.
    auto signedIn = principal(claimText(*claims, "sub"));
    if (!signedIn) {
        throw FunctionError(401, QStringLiteral("invalid_id_token"));
    }
    return {*signedIn, *claims};
}

Principal AuthTokens::operatorFromRequest(const HttpRequest& request) const
{
    const QByteArray authorization = request.header("authorization").trimmed();
    // Trimming comes first, so a header of "Bearer" followed only by spaces loses them and fails
    // the prefix test. The prefix is seven characters long, hence mid(7).
    if (!authorization.startsWith("Bearer ") || authorization.mid(7).trimmed().isEmpty()) {
        throw FunctionError(401, QStringLiteral("unauthenticated"));
    }
    Principal signedIn = idTokenPrincipal(QString::fromLatin1(authorization.mid(7).trimmed())).first;
    // Configured operators must have a non-empty role, so an empty one marks a device. It is
    // properly signed in, which is why the answer is 403 and not 401.
    if (signedIn.role.isEmpty()) {
        throw FunctionError(403, QStringLiteral("forbidden"));
    }
    return signedIn;
}

}  // namespace zembra::backend
