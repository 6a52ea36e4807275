#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"

#include <QHttpServerRequest>
#include <optional>

namespace zembra::backend {

// Sign-in in the shape of the cloud sign-in service's REST API, at the paths of its local
// emulator: custom token and password sign-in, and the refresh-token exchange.
class AuthRoutes {
public:
    AuthRoutes(BackendState& state, const AuthTokens& tokens);

    // The reply for a sign-in path, or nullopt when the path is none of them.
    std::optional<HttpReply> handle(const QHttpServerRequest& request);

private:
    HttpReply signInWithCustomToken(const Json& body);
    HttpReply signInWithPassword(const Json& body);
    HttpReply refresh(const QHttpServerRequest& request);
    Json signedIn(const Principal& principal, const QString& refreshToken) const;

    BackendState& _state;
    const AuthTokens& _tokens;
};

}  // namespace zembra::backend
