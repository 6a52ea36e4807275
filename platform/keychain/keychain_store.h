#pragma once

#include <QString>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// A secure key-value store of texts (the operating system's keychain). Every operation is
// asynchronous; a failure of the store is thrown as a PlatformError naming its cause.
class KeychainStore {
public:
    virtual ~KeychainStore() = default;

    // The value under `key`, or nullopt when there is none.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deleting a key that holds nothing succeeds.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

}  // namespace zembra
