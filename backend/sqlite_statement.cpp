/*
 * Wraps one prepared SQLite statement so that failures become StoreError. A caller binds
 * parameters, then steps with next() or run(); columns may be read only while next() has last
 * returned true. When the rows end or a step fails, next() resets the statement and drops its
 * bindings, so each use binds afresh.
 */
#include "backend/sqlite_statement.h"

#include <sqlite3.h>

namespace zembra::backend {

void checkSqlite(sqlite3* db, int result, const char* what)
{
    if (result != SQLITE_OK) {
        throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db), result);
    }
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : _db(db)
{
    // A failed prepare leaves _statement null, so nothing leaks although the destructor does not
    // run.
    checkSqlite(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_statement, nullptr), "prepare");
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(_statement);
}

SqliteStatement& SqliteStatement::bind(int index, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `utf8` is gone before the statement
    // runs.
    checkSqlite(_db, sqlite3_bind_text(_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT),
                "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QByteArray& value)
{
    checkSqlite(_db, sqlite3_bind_blob(_statement, index, value.constData(), int(value.size()), SQLITE_TRANSIENT),
                "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    checkSqlite(_db, sqlite3_bind_int64(_statement, index, value), "bind");
    return *this;
}

void SqliteStatement::run()
{
    while (next()) {
    }
}

bool SqliteStatement::next()
{
    const int result = sqlite3_step(_statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    // Saved before reset(), whose calls can replace the connection's message.
    const std::string message = sqlite3_errmsg(_db);
    reset();
    if (result != SQLITE_DONE) {
        throw StoreError("step: " + message, result);
    }
    return false;
}

void SqliteStatement::reset()
{
    sqlite3_reset(_statement);
    sqlite3_clear_bindings(_statement);
}

QString SqliteStatement::text(int column) const
{
    // The text is fetched before its size: the fetch may convert the value, and the size is that
    // of the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(_statement, column));
}

QByteArray SqliteStatement::bytes(int column) const
{
    const auto* data = static_cast<const char*>(sqlite3_column_blob(_statement, column));
    return QByteArray(data, sqlite3_column_bytes(_statement, column));
}

std::int64_t SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(_statement, column);
}

}  // namespace zembra::backend
