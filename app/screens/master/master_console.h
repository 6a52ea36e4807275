#pragma once

#include "app/config/build_settings.h"
#include "app/screens/operator/operator_screen_options.h"
#include "platform/keychain/keychain_store.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

class QStackedWidget;

namespace zembra {

class MasterScreen;
class MasterSignIn;
class MasterSignInPage;

// The technician's program as a whole: the sign-in page until a member is signed in (from the
// kept session at start, or with e-mail and password), then the master console; "Esci" and a
// session the backend refuses lead back to the sign-in page.
class MasterConsole : public QWidget {
    Q_OBJECT

public:
    struct Options {
        // The session's store; the user's keychain when empty.
        std::unique_ptr<KeychainStore> keychain{};
        QString authBaseUrl = QString::fromUtf8(build_settings::authBaseUrl);
        QString apiKey = QString::fromUtf8(build_settings::firebaseApiKey);
        QString apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
        OperatorSessionSettings session{};
    };

    // The keychain service of the console's items, apart from the receiver's.
    static inline const QString keychainService = QStringLiteral("it.zembra.console");

    explicit MasterConsole(Options options, QWidget* parent = nullptr);
    ~MasterConsole() override;

    // Signs in with the kept session, if there is one; the page shows why when that fails.
    QCoro::Task<void> start();

    MasterSignInPage* signInPage() const { return _signInPage; }
    // The console while a member is signed in; none on the sign-in page.
    MasterScreen* masterScreen() const;
    MasterSignIn& signIn() { return *_signIn; }

private:
    QCoro::Task<void> _submit(QString email, QString password);
    void _openConsole();
    QCoro::Task<void> _signOut();
    // Back to the sign-in page with `error` shown (none for a plain sign-out).
    void _backToSignIn(const QString& error);

    Options _options;
    std::unique_ptr<KeychainStore> _keychain;
    std::unique_ptr<MasterSignIn> _signIn;
    QStackedWidget* _pages = nullptr;
    MasterSignInPage* _signInPage = nullptr;
    QPointer<MasterScreen> _master;
    // Offered again on the sign-in page after a sign-out.
    QString _email;
    // The keychain's last failure to keep the session, shown on the console's page.
    QString _storeNotice;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
