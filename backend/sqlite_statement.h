#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace zembra::backend {

// A failed SQLite call; `code` is the SQLite result (SQLITE_FULL, SQLITE_IOERR, ...).
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

// One prepared statement, reset after every use. Parameters are bound by position from 1, so
// no value ever becomes part of the SQL text.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, const QString& value);
    SqliteStatement& bind(int index, const QByteArray& value);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, bool value) { return bind(index, std::int64_t(value ? 1 : 0)); }
    SqliteStatement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    // Runs a statement that returns no rows; throws StoreError.
    void run();
    // Steps to the next row; false when there is none. Throws StoreError.
    bool next();
    void reset();

    QString text(int column) const;
    QByteArray bytes(int column) const;
    std::int64_t integer(int column) const;

private:
    sqlite3* _db;
    sqlite3_stmt* _statement = nullptr;
};

// Throws StoreError for a result other than SQLITE_OK.
void checkSqlite(sqlite3* db, int result, const char* what);

}  // namespace zembra::backend
