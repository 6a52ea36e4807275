#include "backend/device_functions.h"

#include "backend/function_error.h"
#include "backend/request_fields.h"
#include "backend/secret_tokens.h"
#include "platform/json/json_read.h"


namespace zembra::backend {

namespace {

// Device ids are shown to people ("ID dispositivo") and end generic names; long enough to be unique.
constexpr int deviceIdLength = 20;

// Free texts the receiver reports about itself; bounded so a device cannot bloat the lists.
constexpr qsizetype maxLabelLength = 64;

// A roll-out starts many receivers at once; past this burst a package enrols one per second,
// and holds at most so many devices, so its token alone cannot fill the state without end.
constexpr double enrolmentBurst = 60;
constexpr double enrolmentsPerSecond = 1;
constexpr std::size_t maxDevicesPerPackage = 5000;
// Every receiver ships the package token: one address gets a part of the package's allowance
// only, so a single holder of the token cannot keep it empty for everyone else.
constexpr double addressEnrolmentBurst = 20;
constexpr double addressEnrolmentsPerSecond = 0.2;
// Addresses whose allowance is full again are forgotten once this many are kept.
constexpr std::size_t maxTrackedAddresses = 10'000;

std::string text(const QString& value)
{
    return value.toStdString();
}

QString label(const Json& body, std::string_view key, const QString& fallback)
{
    const QString value = fields::optional(body, key).value_or(fallback).trimmed();
    if (value.size() > maxLabelLength || !fields::isShowable(value)) {
        fields::refuse(key);
    }
    return value.isEmpty() ? fallback : value;
}

}  // namespace

bool deliverShutdown(BackendState& state, DeviceRecord& device)
{
    if (!device.shutdownRequested) {
        return false;
    }
    // Delivered once: the receiver closes now and comes back visible when it is reopened.
    device.shutdownRequested = false;
    state.markOffline(device);
    return true;
}

PresenceArrival takeInPresence(BackendState& state, DeviceRecord& device, const Json& body)
{
    const PresenceArrival arrival{.wasOnline = state.isOnline(device), .shutdown = device.shutdownRequested};
    device.appVersion = label(body, "appVersion", device.appVersion);
    device.platform = label(body, "platform", device.platform);
    // An enrolled receiver is renamed through its rename function (or by an operator), and its
    // heartbeats after a restart carry a generic name: the stored one wins. A receiver inside
    // the master console has no rename function; its heartbeat carries the name it chose.
    const QString sentName = fields::optionalDisplayName(body, "displayName");
    if (!sentName.isEmpty() && (device.displayName.isEmpty() || !device.ownerUid.isEmpty())) {
        device.displayName = sentName;
    }
    if (!deliverShutdown(state, device)) {
        if (!arrival.wasOnline) {
            // Back after a silence: back in the queue, and a session assigned before it went
            // quiet has lost its operator's watchdog long ago.
            device.queueHidden = false;
            if (SessionRecord* stale = state.session(device.sessionId)) {
                state.endSession(*stale);
            }
        }
        state.markSeen(device);
    }
    state.markPresenceChanged(device);
    return arrival;
}

Json presenceReply(BackendState& state, const DeviceRecord& device, const Json& body, bool shutdown)
{
    const TenantConfig* tenant = state.config().tenant(device.tenantId);
    Json reply = {{"deviceId", text(device.id)}, {"displayName", text(device.displayName)}};
    if (SessionRecord* session = state.session(device.sessionId); session && !session->ended) {
        reply["assignedSessionId"] = text(session->id);
        reply["sessionToken"] = text(session->receiverToken);
    }
    reply["tenantId"] = text(device.tenantId);
    reply["tenantName"] = tenant ? text(tenant->name) : std::string();
    reply["cloudAccessEnabled"] = tenant && tenant->cloudAccess;
    reply["shutdownRequested"] = shutdown;
    if (json::flag(body, "chatHeartbeat")) {
        reply["chatHeartbeatSupported"] = true;
        reply["chatGeneration"] = device.chat.open ? text(device.chat.generation) : std::string();
        reply["chatLastOperatorSeq"] = device.chat.open ? device.chat.lastOperatorSeq : 0;
    }
    return reply;
}

DeviceFunctions::DeviceFunctions(BackendState& state, DeviceChats& chats, const AuthTokens& tokens,
                                 PresenceHolds& holds)
    : _state(state), _chats(chats), _tokens(tokens), _holds(holds)
{
}

void DeviceFunctions::addTo(FunctionTable& table)
{
    table[QStringLiteral("zembra_device_enroll_with_package")] = [this](const FunctionCall& call) { return enroll(call); };
    table[QStringLiteral("zembra_device_sync_deployment_package")] = [this](const FunctionCall& call) {
        return syncDeploymentPackage(call);
    };
    table[QStringLiteral("zembra_device_heartbeat")] = [this](const FunctionCall& call) { return heartbeat(call); };
    table[QStringLiteral("zembra_device_chat")] = [this](const FunctionCall& call) { return deviceChat(call); };
    table[QStringLiteral("zembra_device_create_cloud_auth_token")] = [this](const FunctionCall& call) {
        return createCloudAuthToken(call);
    };
    table[QStringLiteral("zembra_device_rename")] = [this](const FunctionCall& call) { return rename(call); };
    table[QStringLiteral("zembra_device_go_offline")] = [this](const FunctionCall& call) { return goOffline(call); };
    table[QStringLiteral("zembra_mobile_go_offline")] = [this](const FunctionCall& call) { return goOffline(call); };
}

const DeploymentPackageConfig& DeviceFunctions::package(const Json& body) const
{
    const QString id = fields::required(body, "packageId");
    const QString token = fields::required(body, "packageToken");
    const DeploymentPackageConfig* found = _state.config().deploymentPackage(id);
    // Unknown id and wrong token answer alike, after the same constant-time comparison.
    const bool matches = SecretTokens::sameSecret(token, found ? found->token : SecretTokens::random());
    if (!found || !matches) {
        throw FunctionError(401, QStringLiteral("invalid_package"));
    }
    return *found;
}

DeviceRecord& DeviceFunctions::authenticate(const Json& body)
{
    const QString id = fields::required(body, "deviceId");
    const QString token = fields::required(body, "deviceToken");
    DeviceRecord* device = _state.device(id);
    const bool matches = SecretTokens::matchesDigest(token, device ? device->tokenDigest : QByteArray());
    if (!device || !matches || !_state.isActive(*device)) {
        throw FunctionError(403, QStringLiteral("device_not_active"));
    }
    return *device;
}

void DeviceFunctions::EnrolmentAllowance::refill(double burst, double perSecond, std::int64_t nowMs)
{
    available = std::min(burst, available + double(std::max<std::int64_t>(0, nowMs - updatedMs)) * perSecond / 1000.0);
    updatedMs = nowMs;
}

void DeviceFunctions::admitEnrolment(const DeploymentPackageConfig& found, const QHostAddress& client)
{
    if (_state.packageDeviceCount(found.id) >= maxDevicesPerPackage) {
        throw FunctionError(403, QStringLiteral("package_full"));
    }
    const std::int64_t now = BackendState::nowMs();
    if (_addressEnrolments.size() >= maxTrackedAddresses) {
        for (auto it = _addressEnrolments.begin(); it != _addressEnrolments.end();) {
            it->second.refill(addressEnrolmentBurst, addressEnrolmentsPerSecond, now);
            it = it->second.available >= addressEnrolmentBurst ? _addressEnrolments.erase(it) : std::next(it);
        }
    }
    const QString address = client.toString();
    EnrolmentAllowance& fromAddress =
        _addressEnrolments.try_emplace(address, EnrolmentAllowance{addressEnrolmentBurst, now}).first->second;
    fromAddress.refill(addressEnrolmentBurst, addressEnrolmentsPerSecond, now);
    EnrolmentAllowance& ofPackage =
        _enrolments.try_emplace(found.id, EnrolmentAllowance{enrolmentBurst, now}).first->second;
    ofPackage.refill(enrolmentBurst, enrolmentsPerSecond, now);
    if (fromAddress.available < 1 || ofPackage.available < 1) {
        throw FunctionError(429, QStringLiteral("too_many_enrolments"));
    }
    fromAddress.available -= 1;
    ofPackage.available -= 1;
}

Json DeviceFunctions::enroll(const FunctionCall& call)
{
    const DeploymentPackageConfig& found = package(call.body);
    const QString displayName = fields::displayName(call.body, "displayName");
    admitEnrolment(found, call.client);
    const QString token = SecretTokens::random();
    DeviceRecord record;
    record.id = SecretTokens::randomId(deviceIdLength);
    record.tokenDigest = SecretTokens::digest(token);
    record.tenantId = found.tenantId;
    record.packageId = found.id;
    record.displayName = displayName;
    record.appVersion = label(call.body, "appVersion", {});
    record.deviceKind = label(call.body, "deviceKind", QStringLiteral("quick_support"));
    record.platform = label(call.body, "platform", QStringLiteral("windows"));
    DeviceRecord& device = _state.addDevice(std::move(record));
    const TenantConfig* tenant = _state.config().tenant(device.tenantId);
    _state.logEvent(QStringLiteral("enrolled device %1 in tenant %2").arg(device.id, device.tenantId));
    return {{"deviceId", text(device.id)},
            {"deviceToken", text(token)},
            {"displayName", text(device.displayName)},
            {"tenantId", text(device.tenantId)},
            {"tenantName", tenant ? text(tenant->name) : std::string()}};
}

Json DeviceFunctions::syncDeploymentPackage(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    const DeploymentPackageConfig& found = package(call.body);
    // A package moves a device within its tenant only; another tenant's data stays out of reach.
    if (found.tenantId != device.tenantId) {
        throw FunctionError(403, QStringLiteral("package_tenant_mismatch"));
    }
    if (device.packageId != found.id) {
        _state.setPackage(device, found.id);
    }
    return {{"deviceId", text(device.id)}, {"tenantId", text(device.tenantId)}};
}

FunctionReply DeviceFunctions::heartbeat(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    const PresenceArrival arrival = takeInPresence(_state, device, call.body);
    return _holds.reply(device.id, arrival.wasOnline, presenceReply(_state, device, call.body, arrival.shutdown),
                        [this, body = call.body] {
                            DeviceRecord& now = authenticate(body);
                            return presenceReply(_state, now, body, deliverShutdown(_state, now));
                        });
}

Json DeviceFunctions::deviceChat(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    Json reply = _chats.handle(device, call.body, QStringLiteral("device"));
    // The receiver takes this as a hint that an operator took it while it waits.
    if (fields::required(call.body, "action") == QLatin1String("list")) {
        if (SessionRecord* session = _state.session(device.sessionId); session && !session->ended) {
            reply["assignedSessionId"] = text(session->id);
        }
    }
    return reply;
}

Json DeviceFunctions::createCloudAuthToken(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    return {{"customToken", text(_tokens.customToken(device))}};
}

Json DeviceFunctions::rename(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    const QString name = fields::displayName(call.body, "displayName");
    _state.edit(device).displayName = name;
    return {{"deviceId", text(device.id)}, {"displayName", text(device.displayName)}};
}

Json DeviceFunctions::goOffline(const FunctionCall& call)
{
    DeviceRecord& device = authenticate(call.body);
    _state.markOffline(device);
    return {{"deviceId", text(device.id)}};
}

}  // namespace zembra::backend
