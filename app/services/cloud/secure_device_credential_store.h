#pragma once

#include "platform/keychain/keychain_store.h"

#include <memory>

namespace zembra {

// Where a receiving device's credentials live: the operating system's keychain, whose items are
// readable while the user's session is unlocked. Failures of the keychain pass through unchanged.
class SecureDeviceCredentialStore {
public:
    // The user's keychain.
    SecureDeviceCredentialStore();
    explicit SecureDeviceCredentialStore(std::unique_ptr<KeychainStore> keychain);

    QCoro::Task<std::optional<QString>> read(const QString& key);
    QCoro::Task<void> write(const QString& key, const QString& value);
    QCoro::Task<void> remove(const QString& key);

private:
    std::unique_ptr<KeychainStore> _keychain;
};

}  // namespace zembra
