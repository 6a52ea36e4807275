#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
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

// One device's conversation: the open generation (if any) and how many messages it holds,
// numbered from 1 (the messages themselves stay in the database).
struct DeviceChat {
    QString generation;
    bool open = false;
    std::int64_t messageCount = 0;
    std::int64_t textBytes = 0;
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

// What the durable state holds.
struct StateSnapshot {
    std::vector<DeviceRecord> devices;
    std::map<QByteArray, RefreshTokenRecord> refreshTokens;  // keyed by the token's digest
    // Filled by the JSON state file only: the database keeps the messages on disk.
    std::map<QString, std::vector<ChatMessage>> messages;  // keyed by device id
};

// The JSON state file of earlier versions, read once to move its content into the database.
class StateFile {
public:
    explicit StateFile(QString path);

    const QString& path() const { return _path; }
    // The snapshot in the file, nullopt when there is none; throws std::runtime_error when it
    // cannot be read or is not a state of this backend.
    std::optional<StateSnapshot> read() const;

private:
    QString _path;
};

}  // namespace zembra::backend
