#pragma once

#include "backend/backend_config.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zembra::backend {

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

enum class SessionSide { receiver, operatorSide };

struct SignalEvent {
    std::int64_t seq = 0;
    SessionSide side = SessionSide::receiver;
    QString kind;
    Json payload;
};

struct SessionRecord {
    QString id;
    QString tenantId;
    QString deviceId;
    QString receiverToken;
    QString operatorToken;
    QString operatorUid;
    bool ended = false;
    std::vector<SignalEvent> events;
    std::int64_t lastSeq = 0;
};

// Everything the backend knows. Configured records (tenants, packages, operators) come from the
// configuration; devices, chats and refresh tokens may be kept in a state file; sessions,
// signals and presence live in memory only.
class BackendState {
public:
    BackendState(BackendConfig config, QString statePath);

    // Reads the state file when one was given and exists; throws std::runtime_error.
    void load();
    // Writes the state file (atomically, owner-only) when something kept in it changed.
    void saveIfDirty();
    void markDirty() { _dirty = true; }

    const BackendConfig& config() const { return _config; }
    // Empty when the state lives in memory only.
    const QString& statePath() const { return _statePath; }
    static std::int64_t nowMs();

    DeviceRecord& addDevice(DeviceRecord device);
    DeviceRecord* device(const QString& id);
    std::vector<DeviceRecord*> devices();
    // Active: its tenant exists and (for enrolled receivers) its package is still configured for it.
    bool isActive(const DeviceRecord& device) const;
    bool isOnline(const DeviceRecord& device) const;
    void markSeen(DeviceRecord& device);
    void markOffline(DeviceRecord& device);

    SessionRecord& createSession(DeviceRecord& device, const QString& operatorUid);
    SessionRecord* session(const QString& id);
    // Ends the session for both sides and frees its device.
    void endSession(SessionRecord& session);

    QString issueRefreshToken(const QString& uid);
    std::optional<QString> refreshTokenOwner(const QString& token) const;

private:
    Json toJson() const;
    void fromJson(const Json& document);

    BackendConfig _config;
    QString _statePath;
    bool _dirty = false;
    std::vector<std::unique_ptr<DeviceRecord>> _devices;  // in enrolment order: the order of the lists
    std::map<QString, std::unique_ptr<SessionRecord>> _sessions;
    struct RefreshToken {
        QString uid;
        std::int64_t issued = 0;  // order of issue
    };
    std::map<QByteArray, RefreshToken> _refreshTokens;  // keyed by the token's digest
    std::int64_t _refreshTokensIssued = 0;
};

}  // namespace zembra::backend
