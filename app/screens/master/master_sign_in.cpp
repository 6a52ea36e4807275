#include "app/screens/master/master_sign_in.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"
#include "platform/keychain/keychain_store.h"

#include <QStringList>

namespace zembra {

namespace {

const QString logTag = QStringLiteral("master-sign-in");

// The service's reason is its message's first word ("TOO_MANY_ATTEMPTS_TRY_LATER : Too many …").
QString reasonOf(const HttpError& error)
{
    return error.code().section(QLatin1Char(' '), 0, 0);
}

// Reasons after which no later attempt with the same refresh token can succeed.
bool refusesSession(const QString& reason)
{
    static const QStringList final{QStringLiteral("INVALID_REFRESH_TOKEN"), QStringLiteral("TOKEN_EXPIRED"),
                                   QStringLiteral("USER_DISABLED"), QStringLiteral("USER_NOT_FOUND")};
    return final.contains(reason);
}

}  // namespace

MasterSignIn::MasterSignIn(Options options, QObject* parent)
    : QObject(parent),
      _keychain(*options.keychain),
      _auth(std::make_unique<FirebaseAuth>(FirebaseAuth::Options{
          .authBaseUrl = options.authBaseUrl,
          .apiKey = options.apiKey,
          .onRefreshTokenChanged = [this](const std::optional<QString>& token) { _onRefreshTokenChanged(token); },
      }))
{
}

MasterSignIn::~MasterSignIn() { *_alive = false; }

QString MasterSignIn::signInErrorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& refused) {
        const QString reason = reasonOf(refused);
        if (reason == QLatin1String("INVALID_LOGIN_CREDENTIALS") || reason == QLatin1String("INVALID_PASSWORD")
            || reason == QLatin1String("EMAIL_NOT_FOUND")) {
            return QStringLiteral("E-mail o password non corretti.");
        }
        if (reason == QLatin1String("TOO_MANY_ATTEMPTS_TRY_LATER")) {
            return QStringLiteral("Troppi tentativi di accesso non riusciti. Riprova più tardi.");
        }
        if (reason == QLatin1String("USER_DISABLED")) {
            return QStringLiteral("Questo account è disattivato.");
        }
        return QStringLiteral("Accesso non riuscito: ") + errorText(refused);
    } catch (const HttpConnectionError& unreachable) {
        return QStringLiteral("Servizio di accesso non raggiungibile: ") + errorText(unreachable);
    } catch (const TimeoutError& late) {
        return QStringLiteral("Servizio di accesso non raggiungibile: ") + errorText(late);
    } catch (const std::exception& other) {
        return QStringLiteral("Accesso non riuscito: ") + errorText(other);
    }
}

QCoro::Task<bool> MasterSignIn::restore()
{
    const auto alive = _alive;
    std::optional<QString> stored;
    try {
        stored = co_await _keychain.read(refreshTokenKey);
    } catch (const std::exception& error) {
        throw StateError(QStringLiteral("Portachiavi non disponibile: ") + errorText(error));
    }
    if (!*alive) {
        co_return false;
    }
    if (!stored || stored->isEmpty()) {
        co_return false;
    }
    // No co_await inside a handler: the refusal is noted and acted on after it.
    bool refused = false;
    try {
        co_await _auth->signInWithRefreshToken(*stored);
    } catch (const HttpError& error) {
        if (!refusesSession(reasonOf(error))) {
            throw StateError(signInErrorText(std::current_exception()));
        }
        ZembraDiagnostics::log(logTag, QStringLiteral("stored session refused: ") + reasonOf(error));
        refused = true;
    } catch (...) {
        throw StateError(signInErrorText(std::current_exception()));
    }
    if (!*alive) {
        co_return false;
    }
    if (refused) {
        std::optional<QString> none;
        co_await _store(std::move(none));
        throw StateError(QStringLiteral("La sessione salvata non è più valida. Accedi di nuovo."));
    }
    co_await _writes.drain();
    co_return true;
}

QCoro::Task<void> MasterSignIn::signIn(QString email, QString password)
{
    try {
        co_await _auth->signInWithPassword(email.trimmed(), password);
    } catch (...) {
        throw StateError(signInErrorText(std::current_exception()));
    }
    // The session is kept before the console opens, so a restart right after finds it.
    co_await _writes.drain();
}

QCoro::Task<void> MasterSignIn::signOut()
{
    // The session's end removes the stored token (see _onRefreshTokenChanged).
    _signingOut = true;
    _auth->signOut();
    _signingOut = false;
    co_await _writes.drain();
}

void MasterSignIn::_onRefreshTokenChanged(const std::optional<QString>& refreshToken)
{
    _store(refreshToken);
    if (!refreshToken && !_signingOut) {
        Q_EMIT sessionEnded(QStringLiteral("La sessione è scaduta o è stata revocata. Accedi di nuovo."));
    }
}

QCoro::Task<void> MasterSignIn::_store(std::optional<QString> refreshToken)
{
    const auto alive = _alive;
    KeychainStore* keychain = &_keychain;
    SerialChain::Job job = [this, alive, keychain, refreshToken]() -> QCoro::Task<void> {
        try {
            if (refreshToken) {
                co_await keychain->write(refreshTokenKey, *refreshToken);
            } else {
                co_await keychain->remove(refreshTokenKey);
            }
        } catch (const std::exception& error) {
            // The text names the keychain's failure, never the token.
            const QString text = QStringLiteral("Sessione non salvata nel portachiavi: ") + errorText(error);
            ZembraDiagnostics::log(logTag, text);
            if (*alive) {
                Q_EMIT storeFailed(text);
            }
        }
    };
    co_await _writes.enqueue(std::move(job));
}

}  // namespace zembra
