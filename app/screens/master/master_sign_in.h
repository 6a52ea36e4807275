#pragma once

#include "platform/async/async.h"
#include "platform/firebase_auth/firebase_auth.h"

#include <QObject>
#include <QString>
#include <exception>
#include <memory>

namespace zembra {

class KeychainStore;

// The technician's sign-in: e-mail and password against the sign-in service, the session kept
// across restarts by its refresh token in the keychain (never in a file), and sign-out, which
// forgets it. Failures come as StateError whose message is the Italian text for the page.
class MasterSignIn : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Borrowed; the session's only store.
        KeychainStore* keychain = nullptr;
        QString authBaseUrl{};
        QString apiKey{};
    };

    static inline const QString refreshTokenKey = QStringLiteral("zembra.console.refreshToken");

    explicit MasterSignIn(Options options, QObject* parent = nullptr);
    ~MasterSignIn() override;

    FirebaseAuth& auth() { return *_auth; }

    // Signs in again with the stored session; false when none is stored. A session the service
    // refuses is forgotten; one it could not be asked about stays for the next start.
    QCoro::Task<bool> restore();
    QCoro::Task<void> signIn(QString email, QString password);
    // Signs out and forgets the stored session.
    QCoro::Task<void> signOut();

    // The page's text for a failed sign-in.
    static QString signInErrorText(std::exception_ptr error);

Q_SIGNALS:
    // The service refused the session while it was in use; the member must sign in again.
    void sessionEnded(const QString& text);
    // The session could not be kept in the keychain; it lasts until the program ends.
    void storeFailed(const QString& text);

private:
    void _onRefreshTokenChanged(const std::optional<QString>& refreshToken);
    QCoro::Task<void> _store(std::optional<QString> refreshToken);

    KeychainStore& _keychain;
    std::unique_ptr<FirebaseAuth> _auth;
    // Keychain changes in the order the session made them.
    SerialChain _writes;
    bool _signingOut = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
