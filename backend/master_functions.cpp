#include "backend/master_functions.h"

#include "backend/device_functions.h"
#include "backend/function_error.h"
#include "backend/request_fields.h"
#include "backend/secret_tokens.h"
#include "platform/json/json_read.h"

#include <QCryptographicHash>

namespace zembra::backend {

namespace {

// The installation id is 43 characters; anything far longer is not one.
constexpr qsizetype maxInstallationIdLength = 128;

// One receiver per installation of the master console: a person has a few machines, and a
// member must not create records without end by varying the installation header.
constexpr std::size_t maxReceiversPerMember = 20;

std::string text(const QString& value)
{
    return value.toStdString();
}

// One row of the device list. A device without an open chat reports an empty generation and
// sequence 0, so the keys are present in both cases.
Json deviceRow(const BackendState& state, const DeviceRecord& device)
{
    return {{"deviceId", text(device.id)},
            {"displayName", text(device.displayName)},
            {"deviceKind", text(device.deviceKind)},
            {"appVersion", text(device.appVersion)},
            {"online", state.isOnline(device)},
            {"lastSeenMs", device.lastSeenMs},
            {"busy", !device.sessionId.isEmpty()},
            {"queueHidden", device.queueHidden},
            {"platform", text(device.platform)},
            {"chatGeneration", device.chat.open ? text(device.chat.generation) : std::string()},
            {"chatLastDeviceSeq", device.chat.open ? device.chat.lastDeviceSeq : 0}};
}

}  // namespace

MasterFunctions::MasterFunctions(BackendState& state, DeviceChats& chats, const AuthTokens& tokens,
                                 PresenceHolds& holds)
    : _state(state), _chats(chats), _tokens(tokens), _holds(holds)
{
}

void MasterFunctions::addTo(FunctionTable& table)
{
    table[QStringLiteral("zembra_master_list_devices")] = [this](const FunctionCall& call) { return listDevices(call); };
    table[QStringLiteral("zembra_master_claim_device")] = [this](const FunctionCall& call) { return claimDevice(call); };
    table[QStringLiteral("zembra_master_remove_device_from_queue")] = [this](const FunctionCall& call) {
        return removeDeviceFromQueue(call);
    };
    table[QStringLiteral("zembra_master_rename_device")] = [this](const FunctionCall& call) { return renameDevice(call); };
    table[QStringLiteral("zembra_master_device_chat")] = [this](const FunctionCall& call) { return deviceChat(call); };
    table[QStringLiteral("zembra_master_receive_heartbeat")] = [this](const FunctionCall& call) {
        return receiveHeartbeat(call);
    };
    table[QStringLiteral("zembra_master_receive_go_offline")] = [this](const FunctionCall& call) {
        return receiveGoOffline(call);
    };
    table[QStringLiteral("zembra_master_get_member")] = [this](const FunctionCall& call) { return getMember(call); };
}

// Checks the token first, then the installation header, then the tenant. The tenant comes from the
// token, and the body's tenantId merely has to agree with it: a missing or empty one gives 400, a
// different one 403.
MasterFunctions::Caller MasterFunctions::authenticate(const FunctionCall& call) const
{
    Principal member = _tokens.operatorFromRequest(call.request);
    const QString installationId =
        QString::fromUtf8(call.request.header("x-zembra-device-id")).trimmed();
    // The size is taken after trimming: 128 characters pass, 129 are refused.
    if (installationId.isEmpty() || installationId.size() > maxInstallationIdLength) {
        throw FunctionError(400, QStringLiteral("missing_device_id"));
    }
    if (fields::required(call.body, "tenantId") != member.tenantId) {
        throw FunctionError(403, QStringLiteral("tenant_mismatch"));
    }
    return {std::move(member), installationId};
}

// Owners and admins pass; any other role gets 403. Handlers call this before looking up the
// device, so a plain member learns nothing about whether the id exists.
void MasterFunctions::requireManager(const Caller& caller)
{
    if (caller.member.role != QLatin1String("owner") && caller.member.role != QLatin1String("admin")) {
        throw FunctionError(403, QStringLiteral("forbidden"));
    }
}

DeviceRecord& MasterFunctions::tenantDevice(const Caller& caller, const Json& body)
{
    DeviceRecord* device = _state.device(fields::required(body, "deviceId"));
    // An unknown id, another tenant's device and an inactive one get the same answer, so a caller
    // cannot find out which ids other tenants use.
    if (!device || device->tenantId != caller.member.tenantId || !_state.isActive(*device)) {
        throw FunctionError::declined(QStringLiteral("device_not_found"));
    }
    return *device;
}

DeviceRecord* MasterFunctions::ownReceiver(const Caller& caller, bool create)
{
    const QByteArray installation = SecretTokens::digest(caller.installationId);
    const QList<DeviceRecord*> owned = _state.ownedDevices(caller.member.uid);
    for (DeviceRecord* device : owned) {
        if (SecretTokens::equal(device->installationDigest, installation)) {
            return device;
        }
    }
    if (!create) {
        return nullptr;
    }
    if (std::size_t(owned.size()) >= maxReceiversPerMember) {
        throw FunctionError(429, QStringLiteral("too_many_receivers"));
    }
    DeviceRecord record;
    // Stable for the member and installation, and unrelated to either when read.
    const QByteArray seed = QCryptographicHash::hash((caller.member.uid + QLatin1Char('|')).toUtf8() + installation,
                                                     QCryptographicHash::Sha256);
    record.id = QStringLiteral("mst") + QString::fromLatin1(seed.toHex().left(17));
    record.tenantId = caller.member.tenantId;
    record.ownerUid = caller.member.uid;
    record.installationDigest = installation;
    record.deviceKind = QStringLiteral("quick_support");
    return &_state.addDevice(std::move(record));
}

Json MasterFunctions::listDevices(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    const QString kind = fields::optional(call.body, "deviceKind").value_or(QStringLiteral("quick_support"));
    Json rows = Json::array();
    for (const auto& device : _state.devices()) {
        if (device->tenantId == caller.member.tenantId && device->deviceKind == kind && _state.isActive(*device)) {
            rows.push_back(deviceRow(_state, *device));
        }
    }
    return {{"devices", rows}};
}

Json MasterFunctions::claimDevice(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    // Only a member who may take control gets a session.
    if (!caller.member.permissions.contains(QLatin1String("control"))) {
        throw FunctionError(403, QStringLiteral("forbidden"));
    }
    DeviceRecord& device = tenantDevice(caller, call.body);
    if (device.queueHidden) {
        throw FunctionError::declined(QStringLiteral("device_hidden"));
    }
    if (!_state.isOnline(device)) {
        throw FunctionError::declined(QStringLiteral("device_offline"));
    }
    if (!device.sessionId.isEmpty()) {
        throw FunctionError::declined(QStringLiteral("device_busy"));
    }
    SessionRecord& session = _state.createSession(device, caller.member.uid);
    _state.logEvent(QStringLiteral("device %1 claimed for session %2").arg(device.id, session.id));
    return {{"sessionId", text(session.id)},
            {"operatorToken", text(session.operatorToken)},
            {"hostDisplayName", text(device.displayName)}};
}

Json MasterFunctions::removeDeviceFromQueue(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    requireManager(caller);
    DeviceRecord& device = tenantDevice(caller, call.body);
    // An online receiver is told to close; either way it reappears when it next comes online.
    const bool online = _state.isOnline(device);
    _state.edit(device).queueHidden = true;
    device.shutdownRequested = online;
    return {{"deviceId", text(device.id)}, {"shutdownRequested", online}};
}

Json MasterFunctions::renameDevice(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    requireManager(caller);
    DeviceRecord& device = tenantDevice(caller, call.body);
    const QString name = fields::displayName(call.body, "displayName");
    _state.edit(device).displayName = name;
    return {{"deviceId", text(device.id)}, {"displayName", text(device.displayName)}};
}

// Serves both ends of a device's chat. The caller speaks as the operator unless asReceiver is set,
// which requires the device to be the caller's own receiver.
Json MasterFunctions::deviceChat(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    DeviceRecord& device = tenantDevice(caller, call.body);
    if (!json::flag(call.body, "asReceiver")) {
        return _chats.handle(device, call.body, QStringLiteral("operator"));
    }
    // Only the member's own receiver on this installation speaks as the receiver.
    if (&device != ownReceiver(caller, false)) {
        // The check compares addresses of records. ownReceiver() does not create here, and its
        // null for an unknown installation matches no device, so that case ends in 403 as well.
        throw FunctionError(403, QStringLiteral("forbidden"));
    }
    Json reply = _chats.handle(device, call.body, QStringLiteral("device"));
    // A list reply to the receiver also carries its running session, so it can learn of a claim
    // while polling the chat. An ended session is left out.
    if (fields::required(call.body, "action") == QLatin1String("list")) {
        if (SessionRecord* session = _state.session(device.sessionId); session && !session->ended) {
            reply["assignedSessionId"] = text(session->id);
        }
    }
    return reply;
}

FunctionReply MasterFunctions::receiveHeartbeat(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    DeviceRecord& device = *ownReceiver(caller, true);
    const QString platform = QString::fromUtf8(call.request.header("x-zembra-device-platform")).trimmed();
    if (!platform.isEmpty() && platform.size() <= 32 && fields::isShowable(platform)) {
        device.platform = platform;
    }
    const PresenceArrival arrival = takeInPresence(_state, device, call.body);
    // A held call is looked at again after its request is gone: the recheck keeps copies.
    return _holds.reply(device.id, arrival.wasOnline, receiverReply(device, call.body, arrival.shutdown),
                        [this, body = call.body, request = call.request, client = call.client] {
                            const Caller again =
                                authenticate(FunctionCall{.body = body, .request = request, .client = client});
                            DeviceRecord* now = ownReceiver(again, false);
                            if (!now) {
                                throw FunctionError(403, QStringLiteral("device_not_active"));
                            }
                            return receiverReply(*now, body, deliverShutdown(_state, *now));
                        });
}

Json MasterFunctions::receiverReply(const DeviceRecord& device, const Json& body, bool shutdown)
{
    Json presence = presenceReply(_state, device, body, shutdown);
    Json reply = {{"deviceId", presence["deviceId"]},
                  {"displayName", presence["displayName"]},
                  {"hostToken", presence.value("sessionToken", Json(""))}};
    if (presence.contains("assignedSessionId")) {
        reply["assignedSessionId"] = presence["assignedSessionId"];
    }
    reply["shutdownRequested"] = presence["shutdownRequested"];
    for (const char* key : {"chatHeartbeatSupported", "chatGeneration", "chatLastOperatorSeq"}) {
        if (presence.contains(key)) {
            reply[key] = presence[key];
        }
    }
    return reply;
}

// Does not create a record for an unknown installation. The reply is an empty object either way,
// so the call can be repeated.
Json MasterFunctions::receiveGoOffline(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    if (DeviceRecord* device = ownReceiver(caller, false)) {
        _state.markOffline(*device);
    }
    return Json::object();
}

Json MasterFunctions::getMember(const FunctionCall& call)
{
    const Caller caller = authenticate(call);
    const TenantConfig* tenant = _state.config().tenant(caller.member.tenantId);
    Json permissions = Json::array();
    for (const QString& permission : caller.member.permissions) {
        permissions.push_back(text(permission));
    }
    return {{"tenantId", text(caller.member.tenantId)},
            {"tenantName", tenant ? text(tenant->name) : std::string()},
            {"email", text(caller.member.email)},
            {"role", text(caller.member.role)},
            {"permissions", permissions}};
}

}  // namespace zembra::backend
