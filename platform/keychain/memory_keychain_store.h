#pragma once

#include "platform/keychain/keychain_store.h"

#include <QMap>

namespace zembra {

// A keychain held in memory, for tests and for code that must not touch the user's keychain.
class MemoryKeychainStore : public KeychainStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // What is stored now, for inspection.
    const QMap<QString, QString>& items() const { return _items; }

private:
    QMap<QString, QString> _items;
};

// A keychain whose every operation fails with `error`, as a locked or missing keychain does.
class FailingKeychainStore : public KeychainStore {
public:
    explicit FailingKeychainStore(QString code = QStringLiteral("AccessDenied"),
                                  QString message = QStringLiteral("Portachiavi non disponibile"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _code;
    QString _message;
};

}  // namespace zembra
