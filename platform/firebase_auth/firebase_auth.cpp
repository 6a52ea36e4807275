#include "platform/firebase_auth/firebase_auth.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QStringList>
#include <QUrlQuery>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// A token is renewed this long before it expires, so a request made with it now still arrives
// while it is valid.
constexpr qint64 refreshMarginMs = 5 * 60 * 1000;
// Lifetime assumed when a reply names none (the service's own default).
constexpr qint64 defaultLifetimeSeconds = 3600;
// Far beyond any token's life, and far from overflowing the expiry in milliseconds.
constexpr qint64 maxLifetimeSeconds = 366LL * 24 * 3600;
constexpr auto requestLimit = 30s;

// Refusals of a refresh that no later attempt can overcome: the user must sign in again.
bool endsSession(const QString& reason)
{
    static const QStringList final{QStringLiteral("TOKEN_EXPIRED"), QStringLiteral("USER_DISABLED"),
                                   QStringLiteral("USER_NOT_FOUND"), QStringLiteral("INVALID_REFRESH_TOKEN")};
    // Only the first word counts, so a reason followed by a space and an explanation still
    // matches: "USER_DISABLED : text" is looked up as "USER_DISABLED".
    return final.contains(reason.section(QLatin1Char(' '), 0, 0));
}

// The service reports {"error": {"code": 400, "message": "INVALID_PASSWORD"}}.
QString refusalReason(const JsonReply& reply)
{
    if (!reply.object) {
        return QStringLiteral("Errore del servizio di accesso");
    }
    const Json* error = json::member(*reply.object, "error");
    if (error && error->is_object()) {
        return json::text(*error, "message", QStringLiteral("Errore del servizio di accesso"));
    }
    // Also covers a reply whose "error" is a plain text instead of an object.
    return json::text(*reply.object, "error", QStringLiteral("Errore del servizio di accesso"));
}

// Lives as long as the process and is never destroyed: its network access must not be torn down
// after the application object at exit.
FirebaseAuth*& sharedInstance()
{
    static FirebaseAuth* instance = nullptr;
    return instance;
}

const QString accountsPath = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:");
const QString refreshPath = QStringLiteral("/securetoken.googleapis.com/v1/token");

// Built outside the coroutines: GCC 12 co_await temporaries.
Json refreshGrant(const QString& refreshToken)
{
    return Json{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken.toStdString()}};
}

// Coroutines copy the shared flag before suspending and call this after resuming, before they
// touch a member. The copy keeps the flag readable after the object is gone.
void ensureAlive(const std::shared_ptr<bool>& alive)
{
    if (!*alive) {
        throw StateError(QStringLiteral("Servizio di accesso chiuso."));
    }
}

}  // namespace

bool FirebaseAuth::isInitialized() { return sharedInstance() != nullptr; }

// Only the first call creates the object; later calls return it and ignore their options.
FirebaseAuth& FirebaseAuth::initialize(Options options)
{
    auto& instance = sharedInstance();
    if (!instance) {
        instance = new FirebaseAuth(std::move(options));
    }
    return *instance;
}

FirebaseAuth& FirebaseAuth::instance()
{
    if (!sharedInstance()) {
        throw StateError(QStringLiteral("Servizio di accesso non inizializzato."));
    }
    return *sharedInstance();
}

FirebaseAuth::FirebaseAuth(Options options)
    : _baseUrl(JsonHttpClient::baseUrlFrom(options.authBaseUrl)),
      _apiKey(std::move(options.apiKey)),
      _nowMs(std::move(options.nowMs)),
      _onRefreshTokenChanged(std::move(options.onRefreshTokenChanged))
{
}

// Requests still suspended hold the same flag and see the change when they resume.
FirebaseAuth::~FirebaseAuth() { *_alive = false; }

// A token is three parts joined by dots, and the claims are the middle one, JSON in URL-safe
// base64. A wrong number of parts, a bad base64 character or JSON that is no object ends in
// FormatError.
Json FirebaseAuth::decodeClaims(const QString& idToken)
{
    const QStringList parts = idToken.split(QLatin1Char('.'));
    if (parts.size() != 3) {
        throw FormatError(QStringLiteral("token ID non valido"));
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw FormatError(QStringLiteral("token ID non valido"));
    }
    Json claims = json::parseWithoutQuoting(decoded.decoded, QStringLiteral("token ID non valido"));
    if (!claims.is_object()) {
        throw FormatError(QStringLiteral("token ID non valido"));
    }
    return claims;
}

// Returns the reply's JSON object. A status outside 2xx throws HttpError with the service's reason
// as its code, which refresh() uses to decide whether the session is over.
QCoro::Task<Json> FirebaseAuth::post(QString path, Json body)
{
    if (_baseUrl.isEmpty()) {
        throw StateError(QStringLiteral("Servizio di accesso non configurato."));
    }
    QUrl url(_baseUrl + path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), _apiKey);
    url.setQuery(query);
    // Named first: GCC 12 co_await temporaries.
    JsonRequest request{.url = url, .body = std::move(body), .timeout = requestLimit};
    // Nothing after this wait touches a member, so checking that the object still exists is left
    // to the callers.
    JsonReply reply = co_await _http.send(std::move(request));
    if (!reply.isSuccessStatus()) {
        const QString reason = refusalReason(reply);
        throw HttpError(reply.status, reason, reason);
    }
    if (!reply.object) {
        throw HttpError(reply.status, QStringLiteral("invalid-json"), QStringLiteral("invalid-json"));
    }
    co_return *reply.object;
}

// The key names are parameters because the two endpoints spell them differently, such as "idToken"
// for sign-in and "id_token" for refresh. It only builds the session; the caller decides whether
// to store it.
FirebaseAuth::Session FirebaseAuth::sessionFrom(const Json& reply, const QString& idKey, const QString& refreshKey,
                                                const QString& expiresKey, const QString& uidKey) const
{
    Session session;
    session.idToken = json::text(reply, idKey.toStdString());
    session.refreshToken = json::text(reply, refreshKey.toStdString());
    if (session.idToken.isEmpty() || session.refreshToken.isEmpty()) {
        throw StateError(QStringLiteral("Risposta del servizio di accesso non valida."));
    }
    session.claims = decodeClaims(session.idToken);
    // The service sends the lifetime in seconds as a text.
    std::optional<std::int64_t> lifetime;
    try {
        lifetime = json::integerOrText(reply, expiresKey.toStdString(), 1, maxLifetimeSeconds);
    } catch (const FormatError&) {
        throw StateError(QStringLiteral("Risposta del servizio di accesso non valida."));
    }
    // The lifetime is turned from seconds into milliseconds: 3600 puts the expiry 3,600,000 ms
    // after now.
    session.expiresAtMs = _nowMs() + lifetime.value_or(defaultLifetimeSeconds) * 1000;
    // The uid comes from the "user_id" claim, then from "sub", and last from the reply itself.
    session.user.uid = json::text(session.claims, "user_id",
                                  json::text(session.claims, "sub", json::text(reply, uidKey.toStdString())));
    session.user.email = json::text(reply, "email", json::text(session.claims, "email"));
    return session;
}

QCoro::Task<FirebaseUser> FirebaseAuth::signIn(QString path, Json body, bool tokenExchange)
{
    const auto alive = _alive;
    const quint64 generation = ++_generation;
    const Json reply = co_await post(path, std::move(body));
    ensureAlive(alive);
    Session session = tokenExchange ? exchangedSession(reply)
                                    : sessionFrom(reply, QStringLiteral("idToken"), QStringLiteral("refreshToken"),
                                                  QStringLiteral("expiresIn"), QStringLiteral("localId"));
    // A later sign-in or a sign-out made while this one was on its way wins.
    if (generation != _generation) {
        throw StateError(QStringLiteral("Accesso sostituito da un altro."));
    }
    FirebaseUser user = session.user;
    _setSession(std::move(session));
    co_return user;
}

FirebaseAuth::Session FirebaseAuth::exchangedSession(const Json& reply) const
{
    return sessionFrom(reply, QStringLiteral("id_token"), QStringLiteral("refresh_token"), QStringLiteral("expires_in"),
                       QStringLiteral("user_id"));
}

void FirebaseAuth::_setSession(Session session)
{
    const bool changed = !_session || _session->refreshToken != session.refreshToken;
    _session = std::move(session);
    if (changed && _onRefreshTokenChanged) {
        _onRefreshTokenChanged(_session->refreshToken);
    }
}

QCoro::Task<FirebaseUser> FirebaseAuth::signInWithCustomToken(QString customToken)
{
    return signIn(accountsPath + QStringLiteral("signInWithCustomToken"),
                  Json{{"token", customToken.toStdString()}, {"returnSecureToken", true}}, false);
}

QCoro::Task<FirebaseUser> FirebaseAuth::signInWithPassword(QString email, QString password)
{
    return signIn(accountsPath + QStringLiteral("signInWithPassword"),
                  Json{{"email", email.toStdString()}, {"password", password.toStdString()}, {"returnSecureToken", true}},
                  false);
}

std::optional<FirebaseUser> FirebaseAuth::currentUser() const
{
    if (!_session) {
        return std::nullopt;
    }
    return _session->user;
}

QCoro::Task<FirebaseUser> FirebaseAuth::signInWithRefreshToken(QString refreshToken)
{
    return signIn(refreshPath, refreshGrant(refreshToken), true);
}

void FirebaseAuth::signOut()
{
    ++_generation;
    const bool hadSession = _session.has_value();
    _session.reset();
    if (hadSession && _onRefreshTokenChanged) {
        _onRefreshTokenChanged(std::nullopt);
    }
}

QCoro::Task<void> FirebaseAuth::refresh()
{
    if (_refreshing) {
        Completer<void> shared = *_refreshing;
        co_await shared;
        co_return;
    }
    const auto alive = _alive;
    const quint64 generation = _generation;
    Completer<void> done;
    _refreshing = done;
    try {
        Json body = refreshGrant(_session->refreshToken);
        const Json reply = co_await post(refreshPath, std::move(body));
        ensureAlive(alive);
        if (generation == _generation) {
            Session renewed = exchangedSession(reply);
            renewed.user.email = _session->user.email;
            _setSession(std::move(renewed));
        }
    } catch (const HttpError& error) {
        if (*alive) {
            _refreshing.reset();
            if (generation == _generation && endsSession(error.code())) {
                signOut();
            }
        }
        done.fail(std::current_exception());
        throw;
    } catch (...) {
        if (*alive) {
            _refreshing.reset();
        }
        done.fail(std::current_exception());
        throw;
    }
    _refreshing.reset();
    done.complete();
}

// Gives none when nobody is signed in; a failed refresh reaches the caller as an exception.
QCoro::Task<std::optional<IdTokenResult>> FirebaseAuth::idTokenResult(bool forceRefresh)
{
    if (!_session) {
        co_return std::nullopt;
    }
    const auto alive = _alive;
    // With an expiry at 3,600,000 ms and a margin of 300,000 ms, the token is renewed from
    // 3,300,000 ms on.
    if (forceRefresh || _nowMs() >= _session->expiresAtMs - refreshMarginMs) {
        co_await refresh();
        // The object may have been destroyed during the wait, so this comes before _session is
        // read again.
        ensureAlive(alive);
        // Signed out meanwhile.
        if (!_session) {
            co_return std::nullopt;
        }
    }
    co_return IdTokenResult{
        .token = _session->idToken,
        .claims = _session->claims,
        .expirationTimeMs = _session->expiresAtMs,
    };
}

QCoro::Task<std::optional<QString>> FirebaseAuth::idToken(bool forceRefresh)
{
    std::optional<IdTokenResult> result = co_await idTokenResult(forceRefresh);
    if (!result) {
        co_return std::nullopt;
    }
    co_return result->token;
}

}  // namespace zembra
