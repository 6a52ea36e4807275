#include "app/screens/master/master_console.h"

#include "app/screens/master/master_screen.h"
#include "app/screens/master/master_sign_in.h"
#include "app/screens/master/master_sign_in_page.h"
#include "platform/errors/errors.h"
#include "platform/keychain/qt_keychain_store.h"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace zembra {

MasterConsole::MasterConsole(Options options, QWidget* parent)
    : QWidget(parent),
      _options(std::move(options)),
      _keychain(_options.keychain ? std::move(_options.keychain)
                                  : std::make_unique<QtKeychainStore>(QtKeychainStore::Options{.service = keychainService}))
{
    _signIn = std::make_unique<MasterSignIn>(MasterSignIn::Options{
        .keychain = _keychain.get(),
        .authBaseUrl = _options.authBaseUrl,
        .apiKey = _options.apiKey,
    });
    connect(_signIn.get(), &MasterSignIn::sessionEnded, this, &MasterConsole::_backToSignIn);
    connect(_signIn.get(), &MasterSignIn::storeFailed, this, [this](const QString& text) {
        // A sign-in's own store fails before its console opens.
        _storeNotice = text;
        if (_master) {
            _master->setNotice(text);
        }
    });

    _pages = new QStackedWidget;
    _signInPage = new MasterSignInPage({.onSubmit = [this](const QString& email, const QString& password) {
        _submit(email, password);
    }});
    _pages->addWidget(_signInPage);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_pages);
}

MasterConsole::~MasterConsole()
{
    *_alive = false;
    // The console and its workspaces go before the sign-in whose session they use.
    delete _master.data();
}

MasterScreen* MasterConsole::masterScreen() const
{
    return _master.data();
}

QCoro::Task<void> MasterConsole::start()
{
    const auto alive = _alive;
    _signInPage->setBusy(true);
    bool restored = false;
    QString failure;
    try {
        restored = co_await _signIn->restore();
    } catch (const StateError& error) {
        // Its message is the page's text.
        failure = error.message();
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!*alive || _master) {
        co_return;
    }
    _signInPage->setBusy(false);
    if (restored) {
        _openConsole();
        co_return;
    }
    _signInPage->setError(failure);
}

QCoro::Task<void> MasterConsole::_submit(QString email, QString password)
{
    const auto alive = _alive;
    _signInPage->setBusy(true);
    QString failure;
    try {
        co_await _signIn->signIn(email, password);
    } catch (const StateError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!*alive) {
        co_return;
    }
    _signInPage->setBusy(false);
    if (!failure.isEmpty()) {
        _signInPage->setError(failure);
        co_return;
    }
    _openConsole();
}

void MasterConsole::_openConsole()
{
    delete _master.data();
    if (const std::optional<FirebaseUser> user = _signIn->auth().currentUser()) {
        _email = user->email;
    }
    _master = new MasterScreen({
        .auth = &_signIn->auth(),
        .apiBaseUrl = _options.apiBaseUrl,
        .session = _options.session,
        .onSignOut = [this] { _signOut(); },
    });
    _pages->addWidget(_master);
    _pages->setCurrentWidget(_master);
    _master->setNotice(_storeNotice);
    _master->loadMember();
}

QCoro::Task<void> MasterConsole::_signOut()
{
    _backToSignIn({});
    co_await _signIn->signOut();
}

void MasterConsole::_backToSignIn(const QString& error)
{
    // Later: "Esci" is a button of its own page. Its workspaces end their sessions as they go.
    if (_master) {
        _master->deleteLater();
        _master = nullptr;
    }
    _pages->setCurrentWidget(_signInPage);
    _signInPage->reset(_email);
    _signInPage->setError(error);
}

}  // namespace zembra
