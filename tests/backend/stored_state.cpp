/*
 * Finds the database that belongs to a state path and reads it directly, as raw bytes or through a
 * short-lived SQLite connection for each query.
 */
#include "tests/backend/stored_state.h"

#include <QFile>
#include <sqlite3.h>

namespace zembra::test {

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// "state.json" becomes "state.db"; a path without that ending is itself the database.
StoredState::StoredState(const QString& statePath)
    : _databasePath(statePath.endsWith(QLatin1String(".json")) ? statePath.chopped(5) + QStringLiteral(".db")
                                                               : statePath)
{
}

QByteArray StoredState::rawBytes() const
{
    return contentOf(_databasePath) + contentOf(_databasePath + QStringLiteral("-wal"));
}

std::optional<std::int64_t> StoredState::integer(const char* sql) const
{
    sqlite3* db = nullptr;
    std::optional<std::int64_t> value;
    // Without the CREATE flag a missing database fails to open instead of appearing empty.
    if (sqlite3_open_v2(QFile::encodeName(_databasePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    // Needed after a failed open too, which usually still yields a handle.
    sqlite3_close(db);
    return value;
}

}  // namespace zembra::test
