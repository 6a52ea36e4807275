/*
 * Stores devices, chat messages and refresh tokens in one SQLite file. The constructor opens the
 * file, creates missing tables, checks the layout version and then prepares the statements the
 * write methods share. Callers group writes between begin() and commit(), and call rollback()
 * after a failure; read() and messages() load data back. Digests pass through hex() on the way in
 * and unhex() on the way out. The one connection is opened without SQLite's own locking, so two
 * threads must not use it at once.
 */
#include "backend/state_database.h"

#include <QFileInfo>
#include <algorithm>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace zembra::backend {

namespace {

// Kept in the file so that an older or newer layout is refused instead of misread.
constexpr std::int64_t schemaVersion = 1;

// Digests are stored as hex text, as the JSON state file had them.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS devices(
    position INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    token_digest TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    package_id TEXT NOT NULL,
    owner_uid TEXT NOT NULL,
    installation_digest TEXT NOT NULL,
    display_name TEXT NOT NULL,
    app_version TEXT NOT NULL,
    device_kind TEXT NOT NULL,
    platform TEXT NOT NULL,
    last_seen_ms INTEGER NOT NULL,
    queue_hidden INTEGER NOT NULL,
    chat_generation TEXT NOT NULL,
    chat_open INTEGER NOT NULL,
    chat_last_device_seq INTEGER NOT NULL,
    chat_last_operator_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chat_messages(
    device_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    sender_role TEXT NOT NULL,
    text TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    PRIMARY KEY(device_id, sequence)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS refresh_tokens(
    digest TEXT PRIMARY KEY,
    uid TEXT NOT NULL,
    issued INTEGER NOT NULL,
    issued_at_ms INTEGER NOT NULL,
    binding TEXT NOT NULL) WITHOUT ROWID;
)sql";

// toHex() writes lower case, so one digest has one text form and key comparisons in SQL match: the
// bytes 0A FF become "0aff".
QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray unhex(const QString& text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// Runs the statements in `sql` one after another, which a single prepared statement cannot do, and
// stops at the first failure.
void execute(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        throw StoreError(text, result);
    }
}

}  // namespace

// The statements used again and again, prepared once. Preparing looks up the tables, so this can
// be built only after the schema is in place. writeDevice updates an existing row instead of
// replacing it, which keeps its `position` and so the order in which read() returns devices. In
// each statement the ?N numbers must agree with the bind() calls of the method that uses it.
struct StateDatabase::Statements {
    explicit Statements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          writeDevice(db, R"sql(
INSERT INTO devices(id, token_digest, tenant_id, package_id, owner_uid, installation_digest, display_name,
                    app_version, device_kind, platform, last_seen_ms, queue_hidden, chat_generation, chat_open,
                    chat_last_device_seq, chat_last_operator_seq)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
ON CONFLICT(id) DO UPDATE SET token_digest = ?2, tenant_id = ?3, package_id = ?4, owner_uid = ?5,
    installation_digest = ?6, display_name = ?7, app_version = ?8, device_kind = ?9, platform = ?10,
    last_seen_ms = ?11, queue_hidden = ?12, chat_generation = ?13, chat_open = ?14,
    chat_last_device_seq = ?15, chat_last_operator_seq = ?16)sql"),
          writePresence(db, R"sql(
UPDATE devices SET display_name = ?2, app_version = ?3, platform = ?4, last_seen_ms = ?5, queue_hidden = ?6
WHERE id = ?1)sql"),
          addMessage(db, R"sql(
INSERT INTO chat_messages(device_id, sequence, sender_role, text, created_at_ms) VALUES(?1, ?2, ?3, ?4, ?5))sql"),
          clearMessages(db, "DELETE FROM chat_messages WHERE device_id = ?1"),
          writeRefreshToken(db, R"sql(
INSERT OR REPLACE INTO refresh_tokens(digest, uid, issued, issued_at_ms, binding) VALUES(?1, ?2, ?3, ?4, ?5))sql"),
          removeRefreshToken(db, "DELETE FROM refresh_tokens WHERE digest = ?1"),
          messages(db, R"sql(
SELECT sequence, sender_role, text, created_at_ms FROM chat_messages
WHERE device_id = ?1 AND sequence < ?2 ORDER BY sequence DESC LIMIT ?3)sql")
    {
    }

    SqliteStatement begin;
    SqliteStatement commit;
    SqliteStatement rollback;
    SqliteStatement writeDevice;
    SqliteStatement writePresence;
    SqliteStatement addMessage;
    SqliteStatement clearMessages;
    SqliteStatement writeRefreshToken;
    SqliteStatement removeRefreshToken;
    SqliteStatement messages;
};

QString databasePathFor(const QString& statePath)
{
    // The match is case-sensitive: "a.JSON" is kept as it is. chopped(5) drops exactly ".json".
    if (statePath.endsWith(QLatin1String(".json"))) {
        return statePath.chopped(5) + QStringLiteral(".db");
    }
    return statePath;
}

StateDatabase::StateDatabase(const QString& path)
{
    // SQLite's name for a database in memory; it must not become a file path, so neither
    // absoluteFilePath() nor open() gets it.
    const bool inMemory = path == QLatin1String(":memory:");
    const QByteArray native = inMemory ? path.toUtf8() : QFileInfo(path).absoluteFilePath().toLocal8Bit();
    if (!inMemory) {
        // Created owner-only before SQLite opens it: its journal files take the same permissions.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error(("cannot open state " + path).toStdString());
        }
        ::close(fd);
    }
    const int opened = sqlite3_open_v2(native.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const std::string message = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(opened);
        sqlite3_close(_db);
        throw StoreError("cannot open state " + path.toStdString() + ": " + message, opened);
    }
    // The destructor does not run for a constructor that throws, so both handlers close the
    // connection themselves. Closing also rolls back an open transaction: a file refused for its
    // version keeps its tables as they were.
    try {
        // StoreError::code can now hold an extended code; its low byte is the plain one, so
        // SQLITE_IOERR_WRITE & 0xff is SQLITE_IOERR.
        sqlite3_extended_result_codes(_db, 1);
        execute(_db, "PRAGMA journal_mode = WAL");
        // Every commit reaches the disk before its request is answered.
        execute(_db, "PRAGMA synchronous = FULL");
        execute(_db, "PRAGMA foreign_keys = OFF");
        // Tables and version row appear together or not at all, and a second process opening the
        // file cannot slip in between the version check and the insert.
        execute(_db, "BEGIN IMMEDIATE");
        execute(_db, schema);
        SqliteStatement version(_db, "SELECT value FROM meta WHERE key = 'version'");
        if (version.next()) {
            const std::int64_t stored = version.integer(0);
            // Ends the read; next() resets by itself only when it returns false or throws.
            version.reset();
            if (stored != schemaVersion) {
                throw std::runtime_error(("state " + path + " is not a state of this backend").toStdString());
            }
        } else {
            SqliteStatement insert(_db, "INSERT INTO meta(key, value) VALUES('version', ?1)");
            insert.bind(1, schemaVersion).run();
        }
        execute(_db, "COMMIT");
        _statements = std::make_unique<Statements>(_db);
    } catch (const StoreError& error) {
        sqlite3_close_v2(_db);
        throw StoreError("state " + path.toStdString() + ": " + error.what(), error.code);
    } catch (...) {
        sqlite3_close_v2(_db);
        throw;
    }
}

StateDatabase::~StateDatabase()
{
    // Finalized first: sqlite3_close_v2() keeps a connection open while statements on it remain.
    _statements.reset();
    sqlite3_close_v2(_db);
}

StateSnapshot StateDatabase::read()
{
    StateSnapshot snapshot;
    // The column numbers below follow this SELECT's order. Message count and text size are counted
    // afresh, as no column stores them. The CAST makes length() count bytes, not characters ("è"
    // is 2), and COALESCE turns the NULL sum of a device without messages into 0.
    SqliteStatement devices(_db, R"sql(
SELECT id, token_digest, tenant_id, package_id, owner_uid, installation_digest, display_name, app_version,
       device_kind, platform, last_seen_ms, queue_hidden, chat_generation, chat_open, chat_last_device_seq,
       chat_last_operator_seq,
       (SELECT COUNT(*) FROM chat_messages WHERE device_id = devices.id),
       (SELECT COALESCE(SUM(length(CAST(text AS BLOB))), 0) FROM chat_messages WHERE device_id = devices.id)
FROM devices ORDER BY position)sql");
    while (devices.next()) {
        // `online`, `shutdownRequested` and `sessionId` have no column and keep their defaults.
        DeviceRecord device;
        device.id = devices.text(0);
        device.tokenDigest = unhex(devices.text(1));
        device.tenantId = devices.text(2);
        device.packageId = devices.text(3);
        device.ownerUid = devices.text(4);
        device.installationDigest = unhex(devices.text(5));
        device.displayName = devices.text(6);
        device.appVersion = devices.text(7);
        device.deviceKind = devices.text(8);
        device.platform = devices.text(9);
        device.lastSeenMs = devices.integer(10);
        device.queueHidden = devices.integer(11) != 0;
        device.chat.generation = devices.text(12);
        device.chat.open = devices.integer(13) != 0;
        device.chat.lastDeviceSeq = devices.integer(14);
        device.chat.lastOperatorSeq = devices.integer(15);
        device.chat.messageCount = devices.integer(16);
        device.chat.textBytes = devices.integer(17);
        snapshot.devices.push_back(std::move(device));
    }
    SqliteStatement tokens(_db, "SELECT digest, uid, issued, issued_at_ms, binding FROM refresh_tokens");
    while (tokens.next()) {
        snapshot.refreshTokens[unhex(tokens.text(0))] = {.uid = tokens.text(1),
                                                         .issued = tokens.integer(2),
                                                         .issuedAtMs = tokens.integer(3),
                                                         .binding = unhex(tokens.text(4))};
    }
    return snapshot;
}

bool StateDatabase::migrated()
{
    SqliteStatement flag(_db, "SELECT value FROM meta WHERE key = 'migrated_json'");
    const bool found = flag.next() && flag.integer(0) != 0;
    flag.reset();
    return found;
}

void StateDatabase::begin()
{
    // IMMEDIATE takes the write lock here, so a competing writer shows up now and not at the first
    // write. Transactions do not nest: a second begin() throws.
    _statements->begin.run();
}

void StateDatabase::commit()
{
    // A failed COMMIT can leave the transaction open; rollback() has to end it before the next
    // begin().
    _statements->commit.run();
}

void StateDatabase::rollback()
{
    if (!sqlite3_get_autocommit(_db)) {
        // SQLite may have rolled back already (a full disk does); either way nothing stays.
        try {
            _statements->rollback.run();
        } catch (const StoreError&) {
        }
    }
}

void StateDatabase::writeDevice(const DeviceRecord& device)
{
    // The bool fields go through the overload that stores 0 or 1. messageCount and textBytes are
    // not written, as read() counts them.
    _statements->writeDevice.bind(1, device.id)
        .bind(2, hex(device.tokenDigest))
        .bind(3, device.tenantId)
        .bind(4, device.packageId)
        .bind(5, device.ownerUid)
        .bind(6, hex(device.installationDigest))
        .bind(7, device.displayName)
        .bind(8, device.appVersion)
        .bind(9, device.deviceKind)
        .bind(10, device.platform)
        .bind(11, device.lastSeenMs)
        .bind(12, device.queueHidden)
        .bind(13, device.chat.generation)
        .bind(14, device.chat.open)
        .bind(15, device.chat.lastDeviceSeq)
        .bind(16, device.chat.lastOperatorSeq)
        .run();
}

void StateDatabase::writePresence(const DeviceRecord& device)
{
    // Leaves digests, ownership and chat columns alone. An id that is not in the table changes no
    // row and raises no error.
    _statements->writePresence.bind(1, device.id)
        .bind(2, device.displayName)
        .bind(3, device.appVersion)
        .bind(4, device.platform)
        .bind(5, device.lastSeenMs)
        .bind(6, device.queueHidden)
        .run();
}

void StateDatabase::addMessage(const QString& deviceId, const ChatMessage& message)
{
    // A sequence the device already has breaks the primary key and throws. The last-sequence
    // columns in `devices` are not touched here; writeDevice() carries them.
    _statements->addMessage.bind(1, deviceId)
        .bind(2, message.sequence)
        .bind(3, message.senderRole)
        .bind(4, message.text)
        .bind(5, message.createdAtMs)
        .run();
}

void StateDatabase::clearMessages(const QString& deviceId)
{
    _statements->clearMessages.bind(1, deviceId).run();
}

void StateDatabase::writeRefreshToken(const QByteArray& digest, const RefreshTokenRecord& token)
{
    _statements->writeRefreshToken.bind(1, hex(digest))
        .bind(2, token.uid)
        .bind(3, token.issued)
        .bind(4, token.issuedAtMs)
        .bind(5, hex(token.binding))
        .run();
}

void StateDatabase::removeRefreshToken(const QByteArray& digest)
{
    _statements->removeRefreshToken.bind(1, hex(digest)).run();
}

void StateDatabase::importSnapshot(const StateSnapshot& snapshot)
{
    for (const DeviceRecord& device : snapshot.devices) {
        writeDevice(device);
        auto messages = snapshot.messages.find(device.id);
        if (messages != snapshot.messages.end()) {
            for (const ChatMessage& message : messages->second) {
                addMessage(device.id, message);
            }
        }
    }
    for (const auto& [digest, token] : snapshot.refreshTokens) {
        writeRefreshToken(digest, token);
    }
    // Written last and in the caller's transaction, so the flag and the imported rows are kept or
    // lost together.
    SqliteStatement flag(_db, "INSERT OR REPLACE INTO meta(key, value) VALUES('migrated_json', 1)");
    flag.run();
}

std::vector<ChatMessage> StateDatabase::messages(const QString& deviceId, std::int64_t beforeSequence, int limit)
{
    std::vector<ChatMessage> page;
    SqliteStatement& query = _statements->messages;
    // With sequences 1 to 10, beforeSequence 8 and limit 3 the query yields 7, 6, 5, and the
    // reversal below returns 5, 6, 7. Descending order is what makes LIMIT keep the newest ones.
    // SQLite reads a negative limit as no limit.
    query.bind(1, deviceId).bind(2, beforeSequence).bind(3, std::int64_t(limit));
    while (query.next()) {
        page.push_back({.sequence = query.integer(0),
                        .senderRole = query.text(1),
                        .text = query.text(2),
                        .createdAtMs = query.integer(3)});
    }
    std::reverse(page.begin(), page.end());
    return page;
}

}  // namespace zembra::backend
