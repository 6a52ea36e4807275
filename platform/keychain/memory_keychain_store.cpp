/*
 * Keeps the texts in a map inside the object, so they last as long as it does, and offers a second
 * store that answers each operation with one fixed PlatformError.
 */
#include "platform/keychain/memory_keychain_store.h"

#include "platform/errors/errors.h"

namespace zembra {

QCoro::Task<std::optional<QString>> MemoryKeychainStore::read(QString key)
{
    const auto found = _items.constFind(key);
    if (found == _items.cend()) {
        co_return std::nullopt;
    }
    co_return *found;
}

QCoro::Task<void> MemoryKeychainStore::write(QString key, QString value)
{
    _items.insert(key, value);
    co_return;
}

QCoro::Task<void> MemoryKeychainStore::remove(QString key)
{
    _items.remove(key);
    co_return;
}

FailingKeychainStore::FailingKeychainStore(QString code, QString message)
    : _code(std::move(code)), _message(std::move(message))
{
}

QCoro::Task<std::optional<QString>> FailingKeychainStore::read(QString)
{
    throw PlatformError(_code, _message);
    // Never reached, but co_return makes this function a coroutine: the exception is kept in the
    // task and surfaces when the caller awaits it, not at the call.
    co_return std::nullopt;
}

QCoro::Task<void> FailingKeychainStore::write(QString, QString)
{
    throw PlatformError(_code, _message);
    co_return;
}

QCoro::Task<void> FailingKeychainStore::remove(QString)
{
    throw PlatformError(_code, _message);
    co_return;
}

}  // namespace zembra
