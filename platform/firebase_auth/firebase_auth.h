#pragma once

#include "platform/async/completer.h"
#include "platform/http/json_http_client.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zembra {

// The signed-in user of the cloud project.
struct FirebaseUser {
    QString uid{};
    QString email{};
};

// An ID token with what its payload says.
struct IdTokenResult {
    QString token{};
    // The decoded payload: standard fields ("user_id", "exp", …) and the custom claims.
    Json claims{};
    qint64 expirationTimeMs = 0;
};

// Sign-in to the cloud project's authentication REST service: custom-token and password sign-in,
// resuming a session from its refresh token, the current user, its ID token (refreshed shortly
// before it expires) and sign-out. The session lives in memory only; nothing is written to disk: a
// caller that keeps the session hears of each new refresh token and stores it where it belongs.
class FirebaseAuth {
public:
    struct Options {
        // Origin of the REST service; the service paths follow it.
        QString authBaseUrl{};
        QString apiKey{};
        // Milliseconds since the epoch; replaced in tests to let a token age.
        std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
        // The session's refresh token whenever it changes; none once the session has ended
        // (signed out, or a refresh the service refused for good).
        std::function<void(const std::optional<QString>& refreshToken)> onRefreshTokenChanged{};
    };

    // The process-wide instance, as the cloud app of the program.
    static bool isInitialized();
    // Creates the process-wide instance on the first call; later calls return it unchanged.
    static FirebaseAuth& initialize(Options options);
    // Throws StateError before initialize.
    static FirebaseAuth& instance();

    explicit FirebaseAuth(Options options);
    ~FirebaseAuth();

    FirebaseAuth(const FirebaseAuth&) = delete;
    FirebaseAuth& operator=(const FirebaseAuth&) = delete;

    // Each replaces any signed-in user. Refusals arrive as HttpError whose code is the service's
    // reason ("INVALID_PASSWORD", "INVALID_CUSTOM_TOKEN", …).
    QCoro::Task<FirebaseUser> signInWithCustomToken(QString customToken);
    QCoro::Task<FirebaseUser> signInWithPassword(QString email, QString password);
    // The session of an earlier sign-in, through the refresh-token exchange. A refusal arrives as
    // HttpError with the service's reason ("INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", …).
    QCoro::Task<FirebaseUser> signInWithRefreshToken(QString refreshToken);

    std::optional<FirebaseUser> currentUser() const;

    // The current user's ID token, refreshed first when it is about to expire (or when forced);
    // none when nobody is signed in. Concurrent callers share one refresh.
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh = false);
    QCoro::Task<std::optional<IdTokenResult>> idTokenResult(bool forceRefresh = false);

    void signOut();

    // The payload of a JWT; FormatError when it is not one (the message never quotes the token).
    static Json decodeClaims(const QString& idToken);

private:
    struct Session {
        FirebaseUser user{};
        QString idToken{};
        QString refreshToken{};
        qint64 expiresAtMs = 0;
        Json claims{};
    };

    // `tokenExchange`: the reply is the refresh-token exchange's, with its own key names.
    QCoro::Task<FirebaseUser> signIn(QString path, Json body, bool tokenExchange);
    Session exchangedSession(const Json& reply) const;
    void _setSession(Session session);
    QCoro::Task<Json> post(QString path, Json body);
    QCoro::Task<void> refresh();
    Session sessionFrom(const Json& reply, const QString& idKey, const QString& refreshKey, const QString& expiresKey,
                        const QString& uidKey) const;

    QString _baseUrl;
    QString _apiKey;
    std::function<qint64()> _nowMs;
    std::function<void(const std::optional<QString>&)> _onRefreshTokenChanged;
    JsonHttpClient _http;
    std::optional<Session> _session;
    // Changes at every sign-in and sign-out, so a reply for an earlier user is dropped.
    quint64 _generation = 0;
    std::optional<Completer<void>> _refreshing;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
