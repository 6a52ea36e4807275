/*
 * Passes credential reads, writes and removals to a keychain store that the object owns.
 */
#include "app/services/cloud/secure_device_credential_store.h"

#include "platform/keychain/qt_keychain_store.h"

namespace zembra {

SecureDeviceCredentialStore::SecureDeviceCredentialStore()
    : SecureDeviceCredentialStore(std::make_unique<QtKeychainStore>())
{
}

// Takes ownership of the store; it must not be null, because the methods below use it unchecked.
SecureDeviceCredentialStore::SecureDeviceCredentialStore(std::unique_ptr<KeychainStore> keychain)
    : _keychain(std::move(keychain))
{
}

// Not a coroutine itself: it hands back the store's own task, and the key goes on by reference.
QCoro::Task<std::optional<QString>> SecureDeviceCredentialStore::read(const QString& key)
{
    return _keychain->read(key);
}

QCoro::Task<void> SecureDeviceCredentialStore::write(const QString& key, const QString& value)
{
    return _keychain->write(key, value);
}

QCoro::Task<void> SecureDeviceCredentialStore::remove(const QString& key)
{
    return _keychain->remove(key);
}

}  // namespace zembra
