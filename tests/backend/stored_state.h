#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace zembra::test {

// The backend's database for `--state statePath`, read from outside the process.
class StoredState {
public:
    explicit StoredState(const QString& statePath);

    QString databasePath() const { return _databasePath; }
    // Every byte the database keeps on disk (its file and its write-ahead log).
    QByteArray rawBytes() const;
    // The first column of the first row of `sql`, nullopt when there is none or the query fails.
    std::optional<std::int64_t> integer(const char* sql) const;

private:
    QString _databasePath;
};

}  // namespace zembra::test
