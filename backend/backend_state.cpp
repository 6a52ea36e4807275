#include "backend/backend_state.h"

#include "backend/secret_tokens.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zembra::backend {

namespace {

// Receivers beat every 15 s while queued and every 20 s in a session: three missed session
// beats mean the receiver is gone even though it never said so.
constexpr std::int64_t onlineWindowMs = 60'000;

// Kept in the file so that an older or newer layout is refused instead of misread.
constexpr int stateVersion = 1;

// Ids are random; their length keeps collisions out of reach.
constexpr int sessionIdLength = 24;

// Enough for a user signed in on a few machines and programs at once.
constexpr std::size_t maxRefreshTokensPerUser = 20;

std::string text(const QString& value)
{
    return value.toStdString();
}

QString textOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::int64_t integerOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool flagOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && *it == Json(true);
}

QByteArray digestOf(const Json& object, const char* key)
{
    return QByteArray::fromHex(textOf(object, key).toLatin1());
}

}  // namespace

BackendState::BackendState(BackendConfig config, QString statePath)
    : _config(std::move(config)), _statePath(std::move(statePath))
{
}

std::int64_t BackendState::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void BackendState::load()
{
    if (_statePath.isEmpty() || !QFile::exists(_statePath)) {
        return;
    }
    QFile file(_statePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read state " + _statePath + ": " + file.errorString()).toStdString());
    }
    const QByteArray bytes = file.readAll();
    Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!document.is_object() || integerOf(document, "version") != stateVersion) {
        throw std::runtime_error(("state file " + _statePath + " is not a state of this backend").toStdString());
    }
    fromJson(document);
}

void BackendState::saveIfDirty()
{
    if (!_dirty || _statePath.isEmpty()) {
        return;
    }
    QSaveFile file(_statePath);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write state %s: %s\n", qPrintable(_statePath), qPrintable(file.errorString()));
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const std::string bytes = toJson().dump(2);
    file.write(bytes.data(), qint64(bytes.size()));
    if (!file.commit()) {
        std::fprintf(stderr, "cannot write state %s: %s\n", qPrintable(_statePath), qPrintable(file.errorString()));
        return;
    }
    _dirty = false;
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

void BackendState::endSession(SessionRecord& session)
{
    session.ended = true;
    // Nobody may read the signals of an ended session; free them now.
    session.events.clear();
    session.events.shrink_to_fit();
    if (DeviceRecord* owner = device(session.deviceId); owner && owner->sessionId == session.id) {
        owner->sessionId.clear();
    }
}

QString BackendState::issueRefreshToken(const QString& uid)
{
    const QString token = SecretTokens::random();
    _refreshTokens[SecretTokens::digest(token)] = {uid, ++_refreshTokensIssued};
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

Json BackendState::toJson() const
{
    Json devices = Json::array();
    for (const auto& entry : _devices) {
        const DeviceRecord& device = *entry;
        Json messages = Json::array();
        for (const ChatMessage& message : device.chat.messages) {
            messages.push_back({{"sequence", message.sequence},
                                {"senderRole", text(message.senderRole)},
                                {"text", text(message.text)},
                                {"createdAtMs", message.createdAtMs}});
        }
        devices.push_back({{"id", text(device.id)},
                           {"tokenDigest", device.tokenDigest.toHex().toStdString()},
                           {"tenantId", text(device.tenantId)},
                           {"packageId", text(device.packageId)},
                           {"ownerUid", text(device.ownerUid)},
                           {"installationDigest", device.installationDigest.toHex().toStdString()},
                           {"displayName", text(device.displayName)},
                           {"appVersion", text(device.appVersion)},
                           {"deviceKind", text(device.deviceKind)},
                           {"platform", text(device.platform)},
                           {"lastSeenMs", device.lastSeenMs},
                           {"queueHidden", device.queueHidden},
                           {"chat",
                            {{"generation", text(device.chat.generation)},
                             {"open", device.chat.open},
                             {"lastDeviceSeq", device.chat.lastDeviceSeq},
                             {"lastOperatorSeq", device.chat.lastOperatorSeq},
                             {"messages", messages}}}});
    }
    Json refreshTokens = Json::array();
    for (const auto& [digest, entry] : _refreshTokens) {
        refreshTokens.push_back(
            {{"digest", digest.toHex().toStdString()}, {"uid", text(entry.uid)}, {"issued", entry.issued}});
    }
    return {{"version", stateVersion}, {"devices", devices}, {"refreshTokens", refreshTokens}};
}

void BackendState::fromJson(const Json& document)
{
    for (const Json& entry : document.value("devices", Json::array())) {
        if (!entry.is_object()) {
            continue;
        }
        DeviceRecord device;
        device.id = textOf(entry, "id");
        device.tokenDigest = digestOf(entry, "tokenDigest");
        device.tenantId = textOf(entry, "tenantId");
        device.packageId = textOf(entry, "packageId");
        device.ownerUid = textOf(entry, "ownerUid");
        device.installationDigest = digestOf(entry, "installationDigest");
        device.displayName = textOf(entry, "displayName");
        device.appVersion = textOf(entry, "appVersion");
        device.deviceKind = textOf(entry, "deviceKind");
        device.platform = textOf(entry, "platform");
        device.lastSeenMs = integerOf(entry, "lastSeenMs");
        device.queueHidden = flagOf(entry, "queueHidden");
        const Json chat = entry.value("chat", Json::object());
        device.chat.generation = textOf(chat, "generation");
        device.chat.open = flagOf(chat, "open");
        device.chat.lastDeviceSeq = integerOf(chat, "lastDeviceSeq");
        device.chat.lastOperatorSeq = integerOf(chat, "lastOperatorSeq");
        for (const Json& message : chat.value("messages", Json::array())) {
            device.chat.messages.push_back({.sequence = integerOf(message, "sequence"),
                                            .senderRole = textOf(message, "senderRole"),
                                            .text = textOf(message, "text"),
                                            .createdAtMs = integerOf(message, "createdAtMs")});
        }
        if (!device.id.isEmpty() && (!device.tokenDigest.isEmpty() || !device.ownerUid.isEmpty())) {
            _devices.push_back(std::make_unique<DeviceRecord>(std::move(device)));
        }
    }
    for (const Json& entry : document.value("refreshTokens", Json::array())) {
        const QByteArray digest = digestOf(entry, "digest");
        const QString uid = textOf(entry, "uid");
        if (!digest.isEmpty() && !uid.isEmpty()) {
            const std::int64_t issued = integerOf(entry, "issued");
            _refreshTokens[digest] = {uid, issued};
            _refreshTokensIssued = std::max(_refreshTokensIssued, issued);
        }
    }
}

}  // namespace zembra::backend
