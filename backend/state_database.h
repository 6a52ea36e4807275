#pragma once

#include "backend/sqlite_statement.h"
#include "backend/state_file.h"

#include <QString>
#include <memory>
#include <vector>

namespace zembra::backend {

// The durable state in one SQLite file (WAL, every commit synced): devices, their chat
// messages and refresh tokens. Writes happen inside a transaction (begin() ... commit()); a
// write or commit that fails throws StoreError and leaves the file as it was before begin().
class StateDatabase {
public:
    // Opens or creates `path` (owner-only); throws std::runtime_error or StoreError.
    explicit StateDatabase(const QString& path);
    ~StateDatabase();
    StateDatabase(const StateDatabase&) = delete;
    StateDatabase& operator=(const StateDatabase&) = delete;

    // Everything but the chat messages (those stay on disk; their counts are in each DeviceChat).
    StateSnapshot read();
    // True once a state file of the earlier layout was taken in.
    bool migrated();

    void begin();
    void commit();
    // Never throws; a transaction that was not begun is left alone.
    void rollback();

    // Inside a transaction.
    void writeDevice(const DeviceRecord& device);
    void writePresence(const DeviceRecord& device);
    void addMessage(const QString& deviceId, const ChatMessage& message);
    void clearMessages(const QString& deviceId);
    void writeRefreshToken(const QByteArray& digest, const RefreshTokenRecord& token);
    void removeRefreshToken(const QByteArray& digest);
    // Takes in everything of `snapshot` (chat messages included) and marks the migration done.
    void importSnapshot(const StateSnapshot& snapshot);

    // The newest `limit` messages of the device with a sequence below `beforeSequence`, in
    // increasing order.
    std::vector<ChatMessage> messages(const QString& deviceId, std::int64_t beforeSequence, int limit);

private:
    struct Statements;

    sqlite3* _db = nullptr;
    std::unique_ptr<Statements> _statements;
};

// Where the database of `--state PATH` lives: a state file of the earlier layout ("x.json")
// becomes "x.db" beside it; any other name is the database itself.
QString databasePathFor(const QString& statePath);

}  // namespace zembra::backend
