#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/device_chats.h"
#include "backend/presence_holds.h"

namespace zembra::backend {

// The functions of a signed-in tenant member: who the member is, the tenant's device list, claims, queue removal,
// renames and the operator's side of the device chat; and the presence of a receiver that runs
// inside the master console. Every call needs an operator's ID token, the installation header
// and the member's own tenant.
class MasterFunctions {
public:
    MasterFunctions(BackendState& state, DeviceChats& chats, const AuthTokens& tokens, PresenceHolds& holds);

    void addTo(FunctionTable& table);

private:
    struct Caller {
        Principal member;
        QString installationId;
    };

    Json listDevices(const FunctionCall& call);
    Json claimDevice(const FunctionCall& call);
    Json removeDeviceFromQueue(const FunctionCall& call);
    Json renameDevice(const FunctionCall& call);
    Json deviceChat(const FunctionCall& call);
    FunctionReply receiveHeartbeat(const FunctionCall& call);
    Json receiverReply(const DeviceRecord& device, const Json& body, bool shutdown);
    Json receiveGoOffline(const FunctionCall& call);
    Json getMember(const FunctionCall& call);

    Caller authenticate(const FunctionCall& call) const;
    static void requireManager(const Caller& caller);
    // A device of the caller's tenant, or 200 {"success": false, "error": "device_not_found"}.
    DeviceRecord& tenantDevice(const Caller& caller, const Json& body);
    // The receiver of this member on this installation; created when `create` is set.
    DeviceRecord* ownReceiver(const Caller& caller, bool create);

    BackendState& _state;
    DeviceChats& _chats;
    const AuthTokens& _tokens;
    PresenceHolds& _holds;
};

}  // namespace zembra::backend
