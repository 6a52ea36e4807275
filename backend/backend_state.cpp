#include "backend/backend_state.h"

#include "backend/secret_tokens.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <algorithm>

namespace zembra::backend {

namespace {

// Receivers beat every 15 s while queued and every 20 s in a session: three missed session
// beats mean the receiver is gone even though it never said so.
constexpr std::int64_t onlineWindowMs = 60'000;

// Ids are random; their length keeps collisions out of reach.
constexpr int sessionIdLength = 24;

// Enough for a user signed in on a few machines and programs at once.
constexpr std::size_t maxRefreshTokensPerUser = 20;

// A session exchanges a few SDP texts, a few dozen candidates and its chat, far below this.
constexpr std::size_t maxSignalBytesPerSession = 8 * 1024 * 1024;
// All sessions together, so many sessions cannot add up to the machine's memory either.
constexpr std::size_t maxSignalBytes = 256 * 1024 * 1024;

// An ended session still answers "session_ended" for a while (a side learns of the end from
// its next call, a release is retried), then it is forgotten.
constexpr std::int64_t endedSessionKeptMs = 10 * 60 * 1000;

// Presence is written at most this often: heartbeats must not each rewrite the file.
constexpr int presenceSaveDelayMs = 10'000;

QByteArray refreshBinding(const QString& token, const QString& credential)
{
    return QCryptographicHash::hash(("refresh-binding|" + token + '|' + credential).toUtf8(),
                                    QCryptographicHash::Sha256);
}

}  // namespace

BackendState::BackendState(BackendConfig config, QString statePath)
    : _config(std::move(config)), _file(std::move(statePath))
{
    _presenceSave.setSingleShot(true);
    QObject::connect(&_presenceSave, &QTimer::timeout, [this] { savePresence(); });
}

std::int64_t BackendState::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void BackendState::load()
{
    std::optional<StateSnapshot> stored = _file.read();
    if (!stored) {
        return;
    }
    for (DeviceRecord& device : stored->devices) {
        _devices.push_back(std::make_unique<DeviceRecord>(std::move(device)));
    }
    _refreshTokens = std::move(stored->refreshTokens);
    for (const auto& [digest, entry] : _refreshTokens) {
        _refreshTokensIssued = std::max(_refreshTokensIssued, entry.issued);
    }
}

void BackendState::markDirty()
{
    _durableDirty = true;
    ++_generation;
}

void BackendState::markPresenceChanged()
{
    ++_generation;
    if (_file.enabled() && !_presenceSave.isActive()) {
        _presenceSave.start(presenceSaveDelayMs);
    }
}

StateSnapshot BackendState::snapshot() const
{
    // Records share their texts with the copies, so this is cheap even for long chats.
    StateSnapshot copy;
    copy.devices.reserve(_devices.size());
    for (const auto& device : _devices) {
        copy.devices.push_back(*device);
    }
    copy.refreshTokens = _refreshTokens;
    return copy;
}

bool BackendState::saveDurable()
{
    if (!_durableDirty || !_file.enabled()) {
        _durableDirty = false;
        return true;
    }
    if (!_file.write(snapshot(), _generation)) {
        return false;
    }
    _durableDirty = false;
    return true;
}

void BackendState::savePresence()
{
    _file.writeInBackground(snapshot(), _generation);
}

DeviceRecord& BackendState::addDevice(DeviceRecord device)
{
    _devices.push_back(std::make_unique<DeviceRecord>(std::move(device)));
    markDirty();
    return *_devices.back();
}

DeviceRecord* BackendState::device(const QString& id)
{
    for (auto& entry : _devices) {
        if (entry->id == id) {
            return entry.get();
        }
    }
    return nullptr;
}

std::vector<DeviceRecord*> BackendState::devices()
{
    std::vector<DeviceRecord*> all;
    for (auto& entry : _devices) {
        all.push_back(entry.get());
    }
    return all;
}

bool BackendState::isActive(const DeviceRecord& device) const
{
    if (!_config.tenant(device.tenantId)) {
        return false;
    }
    if (!device.ownerUid.isEmpty()) {
        return true;
    }
    const DeploymentPackageConfig* package = _config.deploymentPackage(device.packageId);
    return package && package->tenantId == device.tenantId;
}

bool BackendState::isOnline(const DeviceRecord& device) const
{
    return device.online && nowMs() - device.lastSeenMs < onlineWindowMs;
}

void BackendState::markSeen(DeviceRecord& device)
{
    device.online = true;
    device.lastSeenMs = nowMs();
}

void BackendState::markOffline(DeviceRecord& device)
{
    device.online = false;
    if (SessionRecord* current = session(device.sessionId)) {
        endSession(*current);
    }
}

SessionRecord& BackendState::createSession(DeviceRecord& device, const QString& operatorUid)
{
    dropOldSessions();
    auto record = std::make_unique<SessionRecord>();
    record->id = SecretTokens::randomId(sessionIdLength);
    record->tenantId = device.tenantId;
    record->deviceId = device.id;
    record->receiverToken = SecretTokens::random();
    record->operatorToken = SecretTokens::random();
    record->operatorUid = operatorUid;
    device.sessionId = record->id;
    SessionRecord& created = *record;
    _sessions.emplace(created.id, std::move(record));
    return created;
}

SessionRecord* BackendState::session(const QString& id)
{
    if (id.isEmpty()) {
        return nullptr;
    }
    auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second.get();
}

void BackendState::dropOldSessions()
{
    const std::int64_t now = nowMs();
    std::erase_if(_sessions, [now](const auto& entry) {
        return entry.second->ended && now - entry.second->endedAtMs >= endedSessionKeptMs;
    });
}

void BackendState::endSession(SessionRecord& session)
{
    if (!session.ended) {
        session.ended = true;
        session.endedAtMs = nowMs();
    }
    // Nobody may read the signals of an ended session; free them now.
    _signalBytes -= session.payloadBytes;
    session.payloadBytes = 0;
    session.events.clear();
    session.events.shrink_to_fit();
    if (DeviceRecord* owner = device(session.deviceId); owner && owner->sessionId == session.id) {
        owner->sessionId.clear();
    }
}

void BackendState::endAbandonedSessions()
{
    for (auto& [id, session] : _sessions) {
        DeviceRecord* owner = device(session->deviceId);
        // Its receiver stopped beating: the session ends anyway once it is back.
        if (!session->ended && (!owner || !isOnline(*owner))) {
            endSession(*session);
        }
    }
}

bool BackendState::addSignal(SessionRecord& session, SignalEvent event)
{
    const std::size_t size = event.payload.size();
    if (session.payloadBytes + size > maxSignalBytesPerSession) {
        return false;
    }
    if (_signalBytes + size > maxSignalBytes) {
        endAbandonedSessions();
        if (session.ended || _signalBytes + size > maxSignalBytes) {
            return false;
        }
    }
    session.payloadBytes += size;
    _signalBytes += size;
    session.events.push_back(std::move(event));
    return true;
}

QString BackendState::issueRefreshToken(const QString& uid, const QString& credential)
{
    const QString token = SecretTokens::random();
    _refreshTokens[SecretTokens::digest(token)] = {.uid = uid,
                                                   .issued = ++_refreshTokensIssued,
                                                   .issuedAtMs = nowMs(),
                                                   .binding = refreshBinding(token, credential)};
    // Every sign-in issues a token; a user keeps only the newest few so the state stays bounded.
    std::vector<std::pair<std::int64_t, QByteArray>> owned;
    for (const auto& [digest, entry] : _refreshTokens) {
        if (entry.uid == uid) {
            owned.emplace_back(entry.issued, digest);
        }
    }
    if (owned.size() > maxRefreshTokensPerUser) {
        std::sort(owned.begin(), owned.end());
        for (std::size_t i = 0; i < owned.size() - maxRefreshTokensPerUser; ++i) {
            _refreshTokens.erase(owned[i].second);
        }
    }
    markDirty();
    return token;
}

std::optional<QString> BackendState::refreshTokenOwner(const QString& token) const
{
    auto it = _refreshTokens.find(SecretTokens::digest(token));
    if (it == _refreshTokens.end()) {
        return std::nullopt;
    }
    return it->second.uid;
}

bool BackendState::refreshTokenValid(const QString& token, const QString& credential) const
{
    auto it = _refreshTokens.find(SecretTokens::digest(token));
    if (it == _refreshTokens.end() || credential.isEmpty()) {
        return false;
    }
    const std::int64_t ageMs = nowMs() - it->second.issuedAtMs;
    return ageMs >= 0 && ageMs < std::int64_t(_config.refreshTokenTtlSeconds) * 1000
           && SecretTokens::equal(it->second.binding, refreshBinding(token, credential));
}

void BackendState::revokeRefreshToken(const QString& token)
{
    if (_refreshTokens.erase(SecretTokens::digest(token)) > 0) {
        markDirty();
    }
}

}  // namespace zembra::backend
