#pragma once

#include "backend/backend_config.h"
#include "backend/log_lines.h"
#include "backend/state_database.h"
#include "backend/state_file.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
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
// configuration; devices, chats and refresh tokens may be kept in a database; sessions and
// signals live in memory only. Presence (last seen, reported versions) is kept too, but written
// in batches, at most every few seconds.
//
// Durable changes are collected while a request runs and written in one transaction by
// commit() before it is answered; when that fails, the changes are undone in memory as well.
class BackendState {
public:
    // `statePath` empty keeps everything in memory.
    BackendState(BackendConfig config, QString statePath);
    ~BackendState();

    // Opens the database (taking in a JSON state file of earlier versions once); throws
    // std::runtime_error.
    void load();
    // Writes the durable changes made since the last commit; false (and every one of them
    // undone) when that failed.
    bool commit();
    // Undoes the changes made since the last commit: a request that failed changes nothing.
    void discard();

    const BackendConfig& config() const { return _config; }
    // The path given for the state; empty when the state lives in memory only.
    const QString& statePath() const { return _statePath; }
    static std::int64_t nowMs();

    DeviceRecord& addDevice(DeviceRecord device);
    // Call before changing a durable field of `device`; returns it.
    DeviceRecord& edit(DeviceRecord& device);
    // Moves an enrolled receiver to another package of its tenant.
    void setPackage(DeviceRecord& device, const QString& packageId);
    DeviceRecord* device(const QString& id);
    const std::vector<std::unique_ptr<DeviceRecord>>& devices() const { return _devices; }
    std::size_t packageDeviceCount(const QString& packageId) const;
    // The receivers inside the master console of `uid`.
    QList<DeviceRecord*> ownedDevices(const QString& uid) const { return _owned.values(uid); }
    // Active: its tenant exists and (for enrolled receivers) its package is still configured for it.
    bool isActive(const DeviceRecord& device) const;
    bool isOnline(const DeviceRecord& device) const;
    void markSeen(DeviceRecord& device);
    void markOffline(DeviceRecord& device);
    // A change of presence: written with the next batch.
    void markPresenceChanged(const DeviceRecord& device);

    // A new conversation for the device: its earlier messages are dropped.
    void restartChat(DeviceRecord& device, const QString& generation);
    // Adds a message to the device's open conversation; false when its tenant's chats hold as
    // many bytes as they may.
    bool addChatMessage(DeviceRecord& device, ChatMessage message);
    // The newest `limit` messages of the conversation with a sequence below `beforeSequence`.
    std::vector<ChatMessage> chatMessages(const DeviceRecord& device, std::int64_t beforeSequence, int limit);

    SessionRecord& createSession(DeviceRecord& device, const QString& operatorUid);
    SessionRecord* session(const QString& id);
    // Ends the session for both sides, drops its signals and frees its device.
    void endSession(SessionRecord& session);
    // Keeps a signal of the session; false when the session or its tenant's sessions together
    // hold as many signal bytes as they may (sessions of receivers gone offline are ended first).
    bool addSignal(SessionRecord& session, SignalEvent event);

    // A new refresh token for `uid`, bound to `credential` (see refreshTokenValid()).
    QString issueRefreshToken(const QString& uid, const QString& credential);
    std::optional<QString> refreshTokenOwner(const QString& token) const;
    // The token is within its lifetime and was issued for `credential`, the uid's credential now.
    bool refreshTokenValid(const QString& token, const QString& credential) const;
    void revokeRefreshToken(const QString& token);

    // Lines about what clients do (claims, releases, enrolments): rate-limited.
    void logEvent(const QString& line);

    // The devices and sessions changed since the last call, for the calls held on them.
    struct Changes {
        std::set<QString> devices;
        std::set<QString> sessions;
    };
    Changes takeChanges() { return std::exchange(_changes, {}); }

private:
    // The in-memory values that the changes of the running request replaced.
    struct Undo {
        std::map<QString, DeviceRecord> devices;  // as they were before their first edit
        std::size_t devicesBefore = 0;            // devices added by the request come after this
        std::map<QByteArray, std::optional<RefreshTokenRecord>> refreshTokens;
        std::map<QString, std::int64_t> chatBytes;
        std::vector<std::pair<QString, ChatMessage>> messages;  // to insert, by device id
        std::set<QString> chatsRestarted;
    };

    // Opens the change set of the running request when there is none yet.
    void beginChange();
    void touchRefreshToken(const QByteArray& digest);
    void rememberChatBytes(const QString& tenantId);
    void writeChanges();
    void undoChanges();
    void index(DeviceRecord& device);
    void savePresence();
    void dropOldSessions();
    std::size_t signalBudgetPerTenant() const;
    // Ends the tenant's sessions whose receiver is no longer online, to free their signals.
    void endAbandonedSessions(const QString& tenantId);

    BackendConfig _config;
    QString _statePath;
    std::unique_ptr<StateDatabase> _database;
    Undo _undo;
    bool _changing = false;
    std::set<QString> _presenceChanged;
    QTimer _presenceSave;
    LogLines _storeLog{"state store lines"};
    LogLines _eventLog{"event lines"};
    std::vector<std::unique_ptr<DeviceRecord>> _devices;  // in enrolment order: the order of the lists
    QHash<QString, DeviceRecord*> _byId;
    QMultiHash<QString, DeviceRecord*> _owned;
    std::map<QString, std::size_t> _packageDevices;
    std::map<QString, std::int64_t> _chatBytes;  // per tenant
    std::map<QString, std::unique_ptr<SessionRecord>> _sessions;
    std::deque<std::pair<std::int64_t, QString>> _endedSessions;  // in the order they ended
    std::map<QString, std::size_t> _signalBytes;                  // per tenant
    std::map<QByteArray, RefreshTokenRecord> _refreshTokens;      // keyed by the token's digest
    std::int64_t _refreshTokensIssued = 0;
    Changes _changes;
};

}  // namespace zembra::backend
