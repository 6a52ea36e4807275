#include "backend/auth_routes.h"

#include "backend/secret_tokens.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QUrlQuery>

namespace zembra::backend {

namespace {

const QString customTokenPath = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken");
const QString passwordPath = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword");
const QString refreshPath = QStringLiteral("/securetoken.googleapis.com/v1/token");

std::string text(const QString& value)
{
    return value.toStdString();
}

// The service's error shape: {"error": {"code", "message", "errors": [...]}}.
HttpReply failure(const QString& message, int status = 400)
{
    // The status goes out twice, as the HTTP status and as "code" in the body, so a 405 reads the
    // same in both places.
    return {status,
            {{"error",
              {{"code", status},
               {"message", text(message)},
               {"errors", Json::array({{{"message", text(message)}, {"domain", "global"}, {"reason", "invalid"}}})}}}}};
}

QString stringField(const Json& body, const char* key)
{
    // A missing key, a value that is not text and a body that is not an object all give an empty
    // string, which the callers treat like an absent field.
    auto it = body.find(key);
    return body.is_object() && it != body.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                     : QString();
}

std::optional<Json> parseBody(const QByteArray& bytes)
{
    // Only FormatError becomes nullopt, which the callers answer with 400; other exceptions pass
    // through.
    try {
        return json::parseObject(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

AuthRoutes::AuthRoutes(BackendState& state, const AuthTokens& tokens) : _state(state), _tokens(tokens) {}

bool AuthRoutes::serves(const QString& path)
{
    return path == customTokenPath || path == passwordPath || path == refreshPath;
}

HttpReply AuthRoutes::handle(const HttpRequest& request, const QHostAddress& client)
{
    const QString path = request.path();
    if (!request.isPost()) {
        return failure(QStringLiteral("Method not allowed."), 405);
    }
    // Any key goes, as with the emulator; a request without one is refused as by the service.
    if (request.query().queryItemValue(QStringLiteral("key")).isEmpty()) {
        return failure(QStringLiteral("API key not valid. Please pass a valid API key."));
    }
    // The clients send JSON; the service's refresh also takes its form. A page in a browser could
    // send plain text or forms to the other paths.
    const QByteArray type = request.mediaType();
    const bool form = type == "application/x-www-form-urlencoded";
    if (type != "application/json" && !(form && path == refreshPath)) {
        return failure(QStringLiteral("Invalid JSON payload received. Unsupported content type."), 415);
    }
    if (path == refreshPath) {
        return refresh(request);
    }
    std::optional<Json> body = parseBody(request.body);
    if (!body) {
        return failure(QStringLiteral("Invalid JSON payload received."));
    }
    return path == customTokenPath ? signInWithCustomToken(*body)
                                   : signInWithPassword(*body, client.toString());
}

Json AuthRoutes::signedIn(const Principal& principal, const QString& refreshToken) const
{
    // The lifetime is sent as text, so 3600 seconds goes out as "3600" and not as a number.
    return {{"idToken", text(_tokens.idToken(principal))},
            {"refreshToken", text(refreshToken)},
            {"expiresIn", std::to_string(_tokens.idTokenTtlSeconds())},
            {"localId", text(principal.uid)}};
}

HttpReply AuthRoutes::signInWithCustomToken(const Json& body)
{
    auto uid = _tokens.customTokenUid(stringField(body, "token"));
    if (!uid) {
        return failure(QStringLiteral("INVALID_CUSTOM_TOKEN"));
    }
    // A custom token can outlive the device's right to sign in, so a good signature is not enough
    // and the uid is checked against the present state.
    auto principal = _tokens.principal(*uid);
    if (!principal) {
        return failure(QStringLiteral("USER_DISABLED"));
    }
    Json reply = {{"kind", "identitytoolkit#VerifyCustomTokenResponse"}};
    // Binding the refresh token to the credential of this moment is what lets refresh notice a
    // later change of password or device token.
    reply.update(signedIn(*principal, _state.issueRefreshToken(principal->uid, _tokens.credential(principal->uid))));
    reply["isNewUser"] = false;
    return {200, reply};
}

HttpReply AuthRoutes::signInWithPassword(const Json& body, const QString& peer)
{
    const QString email = stringField(body, "email").trimmed().toLower();
    const QString password = stringField(body, "password");
    const std::int64_t now = BackendState::nowMs();
    // The throttle is asked before the comparison, so while it refuses, even the right password
    // does not sign in. An attempt refused here is not reported as a further failure.
    if (!_throttle.allows(email, peer, now)) {
        return failure(
            QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER : Too many failed sign-in attempts. Try again later."));
    }
    // Every account's password is compared, so the time says nothing about which address exists.
    const OperatorConfig* account = nullptr;
    // The loop has no early exit. Addresses are unique in the configuration, so at most one
    // candidate can match, and the pointer refers to the entry in the configuration itself.
    for (const OperatorConfig& candidate : _state.config().operators) {
        const bool passwordMatches = SecretTokens::sameSecret(password, candidate.password);
        if (candidate.email == email && passwordMatches) {
            account = &candidate;
        }
    }
    // An unknown address and a wrong password share this branch, so both count as failures and get
    // the same reply.
    if (email.isEmpty() || password.isEmpty() || !account) {
        _throttle.failed(email, peer, now);
        return failure(QStringLiteral("INVALID_LOGIN_CREDENTIALS"));
    }
    _throttle.succeeded(email);
    auto principal = _tokens.principal(AuthTokens::operatorUid(account->email));
    if (!principal) {
        return failure(QStringLiteral("USER_DISABLED"));
    }
    Json reply = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                  {"localId", text(principal->uid)},
                  {"email", text(principal->email)},
                  {"displayName", ""},
                  {"registered", true}};
    reply.update(signedIn(*principal, _state.issueRefreshToken(principal->uid, _tokens.credential(principal->uid))));
    return {200, reply};
}

HttpReply AuthRoutes::refresh(const HttpRequest& request)
{
    // The service takes a form body; a JSON body with the same keys is accepted as well.
    QString grantType;
    QString refreshToken;
    if (request.mediaType() == "application/json") {
        std::optional<Json> body = parseBody(request.body);
        if (!body) {
            return failure(QStringLiteral("Invalid JSON payload received."));
        }
        grantType = stringField(*body, "grant_type");
        refreshToken = stringField(*body, "refresh_token");
    } else {
        const QUrlQuery form(QString::fromUtf8(request.body));
        grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded);
        refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    }
    // Both encodings meet here, so the checks below apply alike to form and JSON bodies.
    if (grantType != QLatin1String("refresh_token")) {
        return failure(QStringLiteral("INVALID_GRANT_TYPE"));
    }
    if (refreshToken.isEmpty()) {
        return failure(QStringLiteral("MISSING_REFRESH_TOKEN"));
    }
    // The owner is needed first, since the credential that the token is checked against can only
    // be found through the uid.
    auto uid = _state.refreshTokenOwner(refreshToken);
    if (!uid) {
        return failure(QStringLiteral("INVALID_REFRESH_TOKEN"));
    }
    auto principal = _tokens.principal(*uid);
    if (!principal) {
        _state.revokeRefreshToken(refreshToken);
        return failure(QStringLiteral("USER_DISABLED"));
    }
    // Expired, or issued for a password or device that is no longer the account's.
    if (!_state.refreshTokenValid(refreshToken, _tokens.credential(*uid))) {
        _state.revokeRefreshToken(refreshToken);
        return failure(QStringLiteral("TOKEN_EXPIRED"));
    }
    // The same ID token serves as access_token and id_token. The refresh token goes back
    // unchanged, so using it does not replace it.
    const QString idToken = _tokens.idToken(*principal);
    return {200,
            {{"access_token", text(idToken)},
             {"expires_in", std::to_string(_tokens.idTokenTtlSeconds())},
             {"token_type", "Bearer"},
             {"refresh_token", text(refreshToken)},
             {"id_token", text(idToken)},
             {"user_id", text(principal->uid)},
             {"project_id", text(_state.config().projectId)}}};
}

}  // namespace zembra::backend
