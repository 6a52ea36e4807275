#pragma once

#include "backend/auth_routes.h"
#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/device_chats.h"
#include "backend/device_functions.h"
#include "backend/master_functions.h"
#include "backend/session_functions.h"
#include "backend/storage_routes.h"
#include "backend/token_signer.h"
#include "backend/turn_credentials.h"

#include <QAbstractHttpServer>
#include <QHostAddress>

namespace zembra::backend {

// The local stand-in for the cloud backend, on one loopback port: the backend functions at
// "/<function name>", sign-in at the paths of the sign-in service, tenant cloud files at the
// object-storage paths, and a health check.
class BackendServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    explicit BackendServer(BackendState& state, QObject* parent = nullptr);

    // Binds to `address`:`port` (0 picks a free port); returns the port, or 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    HttpReply dispatch(const QHttpServerRequest& request);
    HttpReply callFunction(const QString& name, const QHttpServerRequest& request);

    BackendState& _state;
    TokenSigner _signer;
    TurnCredentials _turn;
    AuthTokens _tokens;
    DeviceChats _chats;
    DeviceFunctions _deviceFunctions;
    SessionFunctions _sessionFunctions;
    MasterFunctions _masterFunctions;
    AuthRoutes _authRoutes;
    StorageRoutes _storageRoutes;
    FunctionTable _functions;
};

}  // namespace zembra::backend
