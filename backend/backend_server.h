#pragma once

#include "backend/auth_routes.h"
#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/client_address.h"
#include "backend/device_chats.h"
#include "backend/device_functions.h"
#include "backend/held_calls.h"
#include "backend/http_server.h"
#include "backend/master_functions.h"
#include "backend/request_log.h"
#include "backend/session_functions.h"
#include "backend/storage_routes.h"
#include "backend/token_signer.h"
#include "backend/turn_credentials.h"

#include <QHostAddress>
#include <functional>
#include <vector>

namespace zembra::backend {

// The local stand-in for the cloud backend, on one loopback port: the backend functions at
// "/<function name>", sign-in at the paths of the sign-in service, tenant cloud files at the
// object-storage paths, and a health check.
class BackendServer : public HttpHandler {
public:
    BackendServer(BackendState& state, HttpLimits limits, HoldBounds holds = {},
                  ClientAddress clientAddress = ClientAddress());

    // Binds to `address`:`port` (0 picks a free port); returns the port, or 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port);

    HttpAdmission admit(const HttpRequest& head) override;
    std::optional<HttpResponse> handle(const HttpRequest& request, HeldRequestId id) override;

private:
    // A group of paths, the largest body it takes (or, with `admit`, what it makes of a head) and
    // how it answers: with JSON (`answer`), or in a form of its own that it also logs (`respond`).
    struct Route {
        std::function<bool(const HttpRequest&)> matches;
        qsizetype maxBodyBytes;
        std::function<HttpReply(const HttpRequest&)> answer;
        std::function<HttpResponse(const HttpRequest&)> respond;
        std::function<HttpAdmission(const HttpRequest&)> admit;
    };

    const Route* route(const HttpRequest& request) const;
    HttpReply callFunction(const QString& name, const HttpRequest& request);
    // Runs a function (or a held call's recheck), turning what it throws into an error reply.
    HttpReply invoke(const QString& name, const std::function<FunctionReply()>& function);
    HttpResponse finish(const QString& path, HttpReply reply);
    bool answerHeld(HeldRequestId id, const QString& function, const HeldCalls::Recheck& recheck, bool atBound);
    // Looks again at the calls held on what the last requests changed.
    void recheckChanged();

    BackendState& _state;
    ClientAddress _clientAddress;
    TokenSigner _signer;
    TurnCredentials _turn;
    AuthTokens _tokens;
    DeviceChats _chats;
    DeviceFunctions _deviceFunctions;
    SessionFunctions _sessionFunctions;
    MasterFunctions _masterFunctions;
    AuthRoutes _authRoutes;
    RequestLog _log;
    StorageRoutes _storageRoutes;
    FunctionTable _functions;
    std::vector<Route> _routes;
    PresenceHolds _presenceHolds;
    HeldCalls _held;
    // The hold the function just run asked for, taken up once its changes are committed.
    std::optional<FunctionHold> _pendingHold;
    bool _rechecking = false;
    HttpServer _http;
};

}  // namespace zembra::backend
