#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/device_chats.h"
#include "backend/presence_holds.h"

#include <QHostAddress>

namespace zembra::backend {

// The functions of an enrolled receiver: enrolment with a deployment package, then every call
// authenticated with the device id and token issued by it.
class DeviceFunctions {
public:
    DeviceFunctions(BackendState& state, DeviceChats& chats, const AuthTokens& tokens, PresenceHolds& holds);

    void addTo(FunctionTable& table);

private:
    Json enroll(const FunctionCall& call);
    Json syncDeploymentPackage(const FunctionCall& call);
    FunctionReply heartbeat(const FunctionCall& call);
    Json deviceChat(const FunctionCall& call);
    Json createCloudAuthToken(const FunctionCall& call);
    Json rename(const FunctionCall& call);
    Json goOffline(const FunctionCall& call);

    // The device named by "deviceId" whose "deviceToken" matches; otherwise HTTP 403 "device_not_active".
    DeviceRecord& authenticate(const Json& body);
    // The package named by "packageId" whose "packageToken" matches; otherwise HTTP 401 "invalid_package".
    const DeploymentPackageConfig& package(const Json& body) const;
    // Throws HTTP 429 "too_many_enrolments" when the package, or `client` for any package,
    // enrolled too many too fast, and 403 "package_full" when it holds as many devices as one
    // package may.
    void admitEnrolment(const DeploymentPackageConfig& package, const QHostAddress& client);

    BackendState& _state;
    DeviceChats& _chats;
    const AuthTokens& _tokens;
    PresenceHolds& _holds;
    // Enrolments that may be made at once, refilled over time.
    struct EnrolmentAllowance {
        double available = 0;
        std::int64_t updatedMs = 0;
        void refill(double burst, double perSecond, std::int64_t nowMs);
    };
    std::map<QString, EnrolmentAllowance> _enrolments;         // per package
    std::map<QString, EnrolmentAllowance> _addressEnrolments;  // per client address
};

// What a receiver's heartbeat found on arrival.
struct PresenceArrival {
    bool wasOnline = false;
    bool shutdown = false;
};

// Shared by the device heartbeat and the master console's receiver: taking a heartbeat in (its
// presence, its reported versions and name, a shutdown request delivered), and the reply fields.
PresenceArrival takeInPresence(BackendState& state, DeviceRecord& device, const Json& body);
Json presenceReply(BackendState& state, const DeviceRecord& device, const Json& body, bool shutdown);
// Delivers a pending shutdown request: true when there was one (the device is offline now).
bool deliverShutdown(BackendState& state, DeviceRecord& device);

}  // namespace zembra::backend
