#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

struct ChatMessage {
    std::int64_t sequence = 0;
    QString senderRole;
    QString text;
    std::int64_t createdAtMs = 0;
};

// One device's conversation: the open generation (if any) and its messages, numbered from 1.
struct DeviceChat {
    QString generation;
    bool open = false;
    std::vector<ChatMessage> messages;
    std::int64_t lastDeviceSeq = 0;
    std::int64_t lastOperatorSeq = 0;
};

struct DeviceRecord {
    QString id;
    QByteArray tokenDigest;  // enrolled receivers; empty for receivers inside the master console
    QString tenantId;
    QString packageId;
    QString ownerUid;  // receivers inside the master console: the signed-in user and installation
    QByteArray installationDigest;
    QString displayName;
    QString appVersion;
    QString deviceKind;
    QString platform;
    std::int64_t lastSeenMs = 0;
    bool online = false;
    bool queueHidden = false;
    bool shutdownRequested = false;
    QString sessionId;  // the session the device is in, empty when none
    DeviceChat chat;
};

struct RefreshTokenRecord {
    QString uid;
    std::int64_t issued = 0;  // order of issue
    std::int64_t issuedAtMs = 0;
    // SHA-256 of the token with the credential it was issued for: the token salts it, so the
    // file says nothing about the credential to whoever reads it without the token.
    QByteArray binding;
};

// What the state file keeps.
struct StateSnapshot {
    std::vector<DeviceRecord> devices;
    std::map<QByteArray, RefreshTokenRecord> refreshTokens;  // keyed by the token's digest
};

// The state file: read once at start, written whole (atomically, owner-only) now or in the
// background. Writes are ordered by a generation number, so a snapshot older than one already
// written is dropped instead of replacing it.
class StateFile {
public:
    explicit StateFile(QString path);
    // Waits for a background write still running.
    ~StateFile();

    bool enabled() const { return !_path.isEmpty(); }
    const QString& path() const { return _path; }
    // The snapshot in the file, nullopt when there is none; throws std::runtime_error when it
    // cannot be read or is not a state of this backend.
    std::optional<StateSnapshot> read() const;
    // Writes `snapshot` unless a newer generation is written already; false when writing failed.
    bool write(const StateSnapshot& snapshot, std::uint64_t generation);
    void writeInBackground(StateSnapshot snapshot, std::uint64_t generation);

private:
    QString _path;
    std::mutex _mutex;
    std::uint64_t _written = 0;
    QThreadPool _pool;
};

}  // namespace zembra::backend
