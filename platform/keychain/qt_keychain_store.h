#pragma once

#include "platform/keychain/keychain_store.h"

namespace zembra {

// The keychain through QtKeychain (the Secret Service over D-Bus on this platform). Items live in
// the user's login collection, readable while the session is unlocked. There is never a plain-file
// fallback: without a keychain service every operation fails.
class QtKeychainStore : public KeychainStore {
public:
    struct Options {
        // Groups this program's items in the keychain.
        QString service = QStringLiteral("it.zembra.receiver");
    };

    QtKeychainStore();
    explicit QtKeychainStore(Options options);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _service;
};

}  // namespace zembra
