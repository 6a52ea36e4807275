#include "backend/backend_state.h"

#include "backend/secret_tokens.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cstdio>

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

// The chat texts one tenant's conversations may hold in all (each one holds at most 5000 messages).
constexpr std::int64_t maxChatBytesPerTenant = 256 * 1024 * 1024;

// An ended session still answers "session_ended" for a while (a side learns of the end from
// its next call, a release is retried), then it is forgotten.
constexpr std::int64_t endedSessionKeptMs = 10 * 60 * 1000;

// Presence is written at most this often, in one transaction for all heartbeats meanwhile.
constexpr int presenceSaveDelayMs = 10'000;

QByteArray refreshBinding(const QString& token, const QString& credential)
{
    return QCryptographicHash::hash(("refresh-binding|" + token + '|' + credential).toUtf8(),
                                    QCryptographicHash::Sha256);
}

}  // namespace

BackendState::BackendState(BackendConfig config, QString statePath)
    : _config(std::move(config)), _statePath(std::move(statePath))
{
    _presenceSave.setSingleShot(true);
    QObject::connect(&_presenceSave, &QTimer::timeout, [this] { savePresence(); });
}

BackendState::~BackendState() = default;

std::int64_t BackendState::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void BackendState::load()
{
    // Without a state path the same store runs in memory, so both behave alike.
    const QString databasePath = _statePath.isEmpty() ? QStringLiteral(":memory:") : databasePathFor(_statePath);
    _database = std::make_unique<StateDatabase>(databasePath);
    if (databasePath != _statePath && !_database->migrated() && QFile::exists(_statePath)) {
        const std::optional<StateSnapshot> earlier = StateFile(_statePath).read();
        _database->begin();
        try {
            _database->importSnapshot(*earlier);
            _database->commit();
        } catch (...) {
            _database->rollback();
            throw;
        }
        // Kept for whoever wants to look back; the database holds its content now.
        const QString kept = _statePath + QStringLiteral(".migrated");
        QFile::remove(kept);
        const bool moved = QFile::rename(_statePath, kept);
        std::fprintf(stderr, "state %s moved into %s%s\n", qPrintable(_statePath), qPrintable(databasePath),
                     moved ? "" : " (the file stays where it was)");
    }
    StateSnapshot stored = _database->read();
    for (DeviceRecord& device : stored.devices) {
        _devices.push_back(std::make_unique<DeviceRecord>(std::move(device)));
        index(*_devices.back());
        _chatBytes[_devices.back()->tenantId] += _devices.back()->chat.textBytes;
    }
    _refreshTokens = std::move(stored.refreshTokens);
    for (const auto& [digest, entry] : _refreshTokens) {
        _refreshTokensIssued = std::max(_refreshTokensIssued, entry.issued);
    }
}

void BackendState::index(DeviceRecord& device)
{
    _byId.insert(device.id, &device);
    if (!device.ownerUid.isEmpty()) {
        _owned.insert(device.ownerUid, &device);
    } else {
        ++_packageDevices[device.packageId];
    }
}

void BackendState::beginChange()
{
    if (!_changing) {
        _changing = true;
        _undo = Undo();
        _undo.devicesBefore = _devices.size();
    }
}

bool BackendState::commit()
{
    if (!_changing) {
        return true;
    }
    bool written = true;
    try {
        _database->begin();
        writeChanges();
        _database->commit();
    } catch (const StoreError& error) {
        _database->rollback();
        _storeLog.write(std::string("cannot write state: ") + error.what());
        undoChanges();
        written = false;
    }
    _undo = Undo();
    _changing = false;
    return written;
}

void BackendState::discard()
{
    if (_changing) {
        undoChanges();
        _undo = Undo();
        _changing = false;
    }
}

void BackendState::writeChanges()
{
    for (const QString& id : _undo.chatsRestarted) {
        _database->clearMessages(id);
    }
    for (const auto& [id, before] : _undo.devices) {
        if (DeviceRecord* current = device(id)) {
            _database->writeDevice(*current);
        }
    }
    for (std::size_t i = _undo.devicesBefore; i < _devices.size(); ++i) {
        _database->writeDevice(*_devices[i]);
    }
    for (const auto& [deviceId, message] : _undo.messages) {
        _database->addMessage(deviceId, message);
    }
    for (const auto& [digest, before] : _undo.refreshTokens) {
        auto now = _refreshTokens.find(digest);
        if (now != _refreshTokens.end()) {
            _database->writeRefreshToken(digest, now->second);
        } else {
            _database->removeRefreshToken(digest);
        }
    }
}

void BackendState::undoChanges()
{
    while (_devices.size() > _undo.devicesBefore) {
        DeviceRecord& added = *_devices.back();
        _byId.remove(added.id);
        if (!added.ownerUid.isEmpty()) {
            _owned.remove(added.ownerUid, &added);
        } else {
            --_packageDevices[added.packageId];
        }
        _devices.pop_back();
    }
    for (auto& [id, before] : _undo.devices) {
        if (DeviceRecord* current = device(id)) {
            if (current->ownerUid.isEmpty()) {
                --_packageDevices[current->packageId];
                ++_packageDevices[before.packageId];
            }
            *current = std::move(before);
        }
    }
    for (auto& [digest, before] : _undo.refreshTokens) {
        if (before) {
            _refreshTokens[digest] = std::move(*before);
        } else {
            _refreshTokens.erase(digest);
        }
    }
    for (const auto& [tenantId, bytes] : _undo.chatBytes) {
        _chatBytes[tenantId] = bytes;
    }
}

void BackendState::markPresenceChanged(const DeviceRecord& device)
{
    if (_statePath.isEmpty()) {
        return;
    }
    _presenceChanged.insert(device.id);
    if (!_presenceSave.isActive()) {
        _presenceSave.start(presenceSaveDelayMs);
    }
}

void BackendState::savePresence()
{
    try {
        _database->begin();
        for (const QString& id : _presenceChanged) {
            if (const DeviceRecord* changed = device(id)) {
                _database->writePresence(*changed);
            }
        }
        _database->commit();
        _presenceChanged.clear();
    } catch (const StoreError& error) {
        _database->rollback();
        _storeLog.write(std::string("cannot write presence: ") + error.what());
        _presenceSave.start(presenceSaveDelayMs);
    }
}

DeviceRecord& BackendState::addDevice(DeviceRecord device)
{
    beginChange();
    _devices.push_back(std::make_unique<DeviceRecord>(std::move(device)));
    index(*_devices.back());
    return *_devices.back();
}

DeviceRecord& BackendState::edit(DeviceRecord& device)
{
    _changes.devices.insert(device.id);
    beginChange();
    _undo.devices.try_emplace(device.id, device);
    return device;
}

void BackendState::setPackage(DeviceRecord& device, const QString& packageId)
{
    edit(device);
    --_packageDevices[device.packageId];
    ++_packageDevices[packageId];
    device.packageId = packageId;
}

DeviceRecord* BackendState::device(const QString& id)
{
    return _byId.value(id, nullptr);
}

std::size_t BackendState::packageDeviceCount(const QString& packageId) const
{
    auto it = _packageDevices.find(packageId);
    return it == _packageDevices.end() ? 0 : it->second;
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
    _changes.devices.insert(device.id);
    device.online = false;
    if (SessionRecord* current = session(device.sessionId)) {
        endSession(*current);
    }
}

void BackendState::rememberChatBytes(const QString& tenantId)
{
    _undo.chatBytes.try_emplace(tenantId, _chatBytes[tenantId]);
}

void BackendState::restartChat(DeviceRecord& device, const QString& generation)
{
    edit(device);
    rememberChatBytes(device.tenantId);
    _chatBytes[device.tenantId] -= device.chat.textBytes;
    device.chat = DeviceChat();
    device.chat.generation = generation;
    device.chat.open = true;
    _undo.chatsRestarted.insert(device.id);
}

bool BackendState::addChatMessage(DeviceRecord& device, ChatMessage message)
{
    const std::int64_t size = message.text.toUtf8().size();
    if (_chatBytes[device.tenantId] + size > maxChatBytesPerTenant) {
        return false;
    }
    edit(device);
    rememberChatBytes(device.tenantId);
    _chatBytes[device.tenantId] += size;
    device.chat.textBytes += size;
    device.chat.messageCount = message.sequence;
    _undo.messages.emplace_back(device.id, std::move(message));
    return true;
}

std::vector<ChatMessage> BackendState::chatMessages(const DeviceRecord& device, std::int64_t beforeSequence, int limit)
{
    return _database->messages(device.id, beforeSequence, limit);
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
    _changes.devices.insert(device.id);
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
    // Sessions end in time order, so the oldest ended ones are at the front.
    const std::int64_t now = nowMs();
    while (!_endedSessions.empty() && now - _endedSessions.front().first >= endedSessionKeptMs) {
        _sessions.erase(_endedSessions.front().second);
        _endedSessions.pop_front();
    }
}

void BackendState::endSession(SessionRecord& session)
{
    _changes.sessions.insert(session.id);
    _changes.devices.insert(session.deviceId);
    if (!session.ended) {
        session.ended = true;
        session.endedAtMs = nowMs();
        _endedSessions.emplace_back(session.endedAtMs, session.id);
    }
    // Nobody may read the signals of an ended session; free them now.
    _signalBytes[session.tenantId] -= session.payloadBytes;
    session.payloadBytes = 0;
    session.events.clear();
    session.events.shrink_to_fit();
    if (DeviceRecord* owner = device(session.deviceId); owner && owner->sessionId == session.id) {
        owner->sessionId.clear();
    }
}

void BackendState::endAbandonedSessions(const QString& tenantId)
{
    for (auto& [id, session] : _sessions) {
        if (session->ended || session->tenantId != tenantId) {
            continue;
        }
        DeviceRecord* owner = device(session->deviceId);
        // Its receiver stopped beating: the session ends anyway once it is back.
        if (!owner || !isOnline(*owner)) {
            endSession(*session);
        }
    }
}

std::size_t BackendState::signalBudgetPerTenant() const
{
    // Each tenant has its share, so one tenant's sessions never hold another tenant's back.
    return maxSignalBytes / std::max<std::size_t>(1, _config.tenants.size());
}

bool BackendState::addSignal(SessionRecord& session, SignalEvent event)
{
    const std::size_t size = event.payload.size();
    if (session.payloadBytes + size > maxSignalBytesPerSession) {
        return false;
    }
    std::size_t& tenantBytes = _signalBytes[session.tenantId];
    if (tenantBytes + size > signalBudgetPerTenant()) {
        endAbandonedSessions(session.tenantId);
        if (session.ended || tenantBytes + size > signalBudgetPerTenant()) {
            return false;
        }
    }
    _changes.sessions.insert(session.id);
    session.payloadBytes += size;
    tenantBytes += size;
    session.events.push_back(std::move(event));
    return true;
}

QString BackendState::issueRefreshToken(const QString& uid, const QString& credential)
{
    const QString token = SecretTokens::random();
    const QByteArray digest = SecretTokens::digest(token);
    touchRefreshToken(digest);
    _refreshTokens[digest] = {.uid = uid,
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
            touchRefreshToken(owned[i].second);
            _refreshTokens.erase(owned[i].second);
        }
    }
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
    const QByteArray digest = SecretTokens::digest(token);
    if (_refreshTokens.contains(digest)) {
        touchRefreshToken(digest);
        _refreshTokens.erase(digest);
    }
}

void BackendState::touchRefreshToken(const QByteArray& digest)
{
    beginChange();
    auto it = _refreshTokens.find(digest);
    _undo.refreshTokens.try_emplace(digest, it == _refreshTokens.end() ? std::nullopt
                                                                       : std::optional<RefreshTokenRecord>(it->second));
}

void BackendState::logEvent(const QString& line)
{
    _eventLog.write(line.toStdString());
}

}  // namespace zembra::backend
