#pragma once

#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/turn_credentials.h"

namespace zembra::backend {

// The functions of a running session, authenticated by the session id, the caller's role and
// that role's session token: signals, TURN credentials and release; plus the plain host heartbeat.
class SessionFunctions {
public:
    SessionFunctions(BackendState& state, const TurnCredentials& turn);

    void addTo(FunctionTable& table);

private:
    Json signalPush(const FunctionCall& call);
    FunctionReply signalPull(const FunctionCall& call);
    // The other side's signals after "sinceSeq", or none when there are none (unless `evenEmpty`).
    std::optional<FunctionReply> pulled(const Json& body, bool evenEmpty);
    Json turnCredentials(const FunctionCall& call);
    Json release(const FunctionCall& call);
    Json hostHeartbeat(const FunctionCall& call);

    struct Caller {
        SessionRecord& session;
        SessionSide side;
        QString role;
    };
    // The session and side whose token was presented: HTTP 401 "invalid_session_token" for an
    // unknown session, role or token; HTTP 410 "session_ended" once either side released it
    // (unless `allowEnded`).
    Caller authenticate(const Json& body, bool allowEnded = false);

    BackendState& _state;
    const TurnCredentials& _turn;
};

}  // namespace zembra::backend
