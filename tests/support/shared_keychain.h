#pragma once

#include "platform/keychain/memory_keychain_store.h"

#include <memory>

namespace zembra::test {

// A keychain that outlives the objects made over it, as the user's does: each store made for a
// state object reads and writes the one shared memory store.
class SharedKeychain : public KeychainStore {
public:
    explicit SharedKeychain(std::shared_ptr<MemoryKeychainStore> store) : _store(std::move(store)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { return _store->read(key); }
    QCoro::Task<void> write(QString key, QString value) override { return _store->write(key, value); }
    QCoro::Task<void> remove(QString key) override { return _store->remove(key); }

private:
    std::shared_ptr<MemoryKeychainStore> _store;
};

}  // namespace zembra::test
