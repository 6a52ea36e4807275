#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/device_chats.h"

namespace zembra::backend {

// The functions of an enrolled receiver: enrolment with a deployment package, then every call
// authenticated with the device id and token issued by it.
class DeviceFunctions {
public:
    DeviceFunctions(BackendState& state, DeviceChats& chats, const AuthTokens& tokens);

    void addTo(FunctionTable& table);

private:
    Json enroll(const FunctionCall& call);
    Json syncDeploymentPackage(const FunctionCall& call);
    Json heartbeat(const FunctionCall& call);
    Json deviceChat(const FunctionCall& call);
    Json createCloudAuthToken(const FunctionCall& call);
    Json rename(const FunctionCall& call);
    Json goOffline(const FunctionCall& call);

    // The device named by "deviceId" whose "deviceToken" matches; otherwise HTTP 403 "device_not_active".
    DeviceRecord& authenticate(const Json& body);
    // The package named by "packageId" whose "packageToken" matches; otherwise HTTP 401 "invalid_package".
    const DeploymentPackageConfig& package(const Json& body) const;

    BackendState& _state;
    DeviceChats& _chats;
    const AuthTokens& _tokens;
};

// The heartbeat reply fields shared by the device heartbeat and the master console's receiver.
Json receiverPresence(BackendState& state, DeviceRecord& device, const Json& body);

}  // namespace zembra::backend
