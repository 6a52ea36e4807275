#pragma once

#include "backend/backend_config.h"
#include "backend/state_file.h"

#include <QByteArray>
#include <QTimer>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zembra::backend {

enum class SessionSide { receiver, operatorSide };

struct SignalEvent {
    std::int64_t seq = 0;
    SessionSide side = SessionSide::receiver;
    QString kind;
    std::string payload;  // serialised: a tree of JSON values takes many times its text's size
};

struct SessionRecord {
    QString id;
    QString tenantId;
    QString deviceId;
    QString receiverToken;
    QString operatorToken;
    QString operatorUid;
    bool ended = false;
    std::int64_t endedAtMs = 0;
    std::vector<SignalEvent> events;
    std::size_t payloadBytes = 0;
    std::int64_t lastSeq = 0;
};

// Everything the backend knows. Configured records (tenants, packages, operators) come from the
// configuration; devices, chats and refresh tokens may be kept in a state file; sessions,
// signals live in memory only. Presence (last seen, reported versions) is kept too, but written
// in the background, at most every few seconds.
class BackendState {
public:
    BackendState(BackendConfig config, QString statePath);

    // Reads the state file when one was given and exists; throws std::runtime_error.
    void load();
    // A change that must survive a crash: saveDurable() writes it before the request is answered.
    void markDirty();
    // A change of presence: written in the background with the next ones.
    void markPresenceChanged();
    // Writes the state file (atomically, owner-only) when a durable change is not in it yet;
    // false when that failed (the change stays pending).
    bool saveDurable();

    const BackendConfig& config() const { return _config; }
    // Empty when the state lives in memory only.
    const QString& statePath() const { return _file.path(); }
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
    // Ends the session for both sides, drops its signals and frees its device.
    void endSession(SessionRecord& session);
    // Keeps a signal of the session; false when the session or all sessions together hold
    // as many signal bytes as they may (sessions of receivers gone offline are ended first).
    bool addSignal(SessionRecord& session, SignalEvent event);

    // A new refresh token for `uid`, bound to `credential` (see refreshTokenValid()).
    QString issueRefreshToken(const QString& uid, const QString& credential);
    std::optional<QString> refreshTokenOwner(const QString& token) const;
    // The token is within its lifetime and was issued for `credential`, the uid's credential now.
    bool refreshTokenValid(const QString& token, const QString& credential) const;
    void revokeRefreshToken(const QString& token);

private:
    StateSnapshot snapshot() const;
    void savePresence();
    void dropOldSessions();
    // Ends the sessions whose receiver is no longer online, to free their signals.
    void endAbandonedSessions();

    BackendConfig _config;
    StateFile _file;
    bool _durableDirty = false;
    std::uint64_t _generation = 0;  // counts changes, so an older snapshot never replaces a newer one
    QTimer _presenceSave;
    std::vector<std::unique_ptr<DeviceRecord>> _devices;  // in enrolment order: the order of the lists
    std::map<QString, std::unique_ptr<SessionRecord>> _sessions;
    std::size_t _signalBytes = 0;
    std::map<QByteArray, RefreshTokenRecord> _refreshTokens;  // keyed by the token's digest
    std::int64_t _refreshTokensIssued = 0;
};

}  // namespace zembra::backend
