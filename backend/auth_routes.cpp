#include "backend/auth_routes.h"

#include "backend/secret_tokens.h"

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
    return {status,
            {{"error",
              {{"code", status},
               {"message", text(message)},
               {"errors", Json::array({{{"message", text(message)}, {"domain", "global"}, {"reason", "invalid"}}})}}}}};
}

QString stringField(const Json& body, const char* key)
{
    auto it = body.find(key);
    return body.is_object() && it != body.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                     : QString();
}

Json parseBody(const QByteArray& bytes)
{
    Json body = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    return body.is_object() ? body : Json();
}

}  // namespace

AuthRoutes::AuthRoutes(BackendState& state, const AuthTokens& tokens) : _state(state), _tokens(tokens) {}

std::optional<HttpReply> AuthRoutes::handle(const QHttpServerRequest& request)
{
    const QString path = request.url().path();
    if (path != customTokenPath && path != passwordPath && path != refreshPath) {
        return std::nullopt;
    }
    if (request.method() != QHttpServerRequest::Method::Post) {
        return failure(QStringLiteral("Method not allowed."), 405);
    }
    // Any key goes, as with the emulator; a request without one is refused as by the service.
    if (request.query().queryItemValue(QStringLiteral("key")).isEmpty()) {
        return failure(QStringLiteral("API key not valid. Please pass a valid API key."));
    }
    if (path == refreshPath) {
        return refresh(request);
    }
    const Json body = parseBody(request.body());
    if (body.is_null()) {
        return failure(QStringLiteral("Invalid JSON payload received."));
    }
    return path == customTokenPath ? signInWithCustomToken(body) : signInWithPassword(body);
}

Json AuthRoutes::signedIn(const Principal& principal, const QString& refreshToken) const
{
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
    auto principal = _tokens.principal(*uid);
    if (!principal) {
        return failure(QStringLiteral("USER_DISABLED"));
    }
    Json reply = {{"kind", "identitytoolkit#VerifyCustomTokenResponse"}};
    reply.update(signedIn(*principal, _state.issueRefreshToken(principal->uid)));
    reply["isNewUser"] = false;
    return {200, reply};
}

HttpReply AuthRoutes::signInWithPassword(const Json& body)
{
    const QString email = stringField(body, "email").trimmed().toLower();
    const QString password = stringField(body, "password");
    // Every account's password is compared, so the time says nothing about which address exists.
    const OperatorConfig* account = nullptr;
    for (const OperatorConfig& candidate : _state.config().operators) {
        const bool passwordMatches = SecretTokens::sameSecret(password, candidate.password);
        if (candidate.email == email && passwordMatches) {
            account = &candidate;
        }
    }
    if (email.isEmpty() || password.isEmpty() || !account) {
        return failure(QStringLiteral("INVALID_LOGIN_CREDENTIALS"));
    }
    auto principal = _tokens.principal(AuthTokens::operatorUid(account->email));
    if (!principal) {
        return failure(QStringLiteral("USER_DISABLED"));
    }
    Json reply = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                  {"localId", text(principal->uid)},
                  {"email", text(principal->email)},
                  {"displayName", ""},
                  {"registered", true}};
    reply.update(signedIn(*principal, _state.issueRefreshToken(principal->uid)));
    return {200, reply};
}

HttpReply AuthRoutes::refresh(const QHttpServerRequest& request)
{
    // The service takes a form body; a JSON body with the same keys is accepted as well.
    QString grantType;
    QString refreshToken;
    const Json body = parseBody(request.body());
    if (body.is_object()) {
        grantType = stringField(body, "grant_type");
        refreshToken = stringField(body, "refresh_token");
    } else {
        const QUrlQuery form(QString::fromUtf8(request.body()));
        grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded);
        refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    }
    if (grantType != QLatin1String("refresh_token")) {
        return failure(QStringLiteral("INVALID_GRANT_TYPE"));
    }
    if (refreshToken.isEmpty()) {
        return failure(QStringLiteral("MISSING_REFRESH_TOKEN"));
    }
    auto uid = _state.refreshTokenOwner(refreshToken);
    if (!uid) {
        return failure(QStringLiteral("INVALID_REFRESH_TOKEN"));
    }
    auto principal = _tokens.principal(*uid);
    if (!principal) {
        return failure(QStringLiteral("USER_DISABLED"));
    }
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
