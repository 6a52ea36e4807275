#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_function.h"
#include "backend/backend_state.h"
#include "backend/http_request.h"
#include "backend/sign_in_throttle.h"

namespace zembra::backend {

// Sign-in in the shape of the cloud sign-in service's REST API, at the paths of its local
// emulator: custom token and password sign-in, and the refresh-token exchange.
class AuthRoutes {
public:
    AuthRoutes(BackendState& state, const AuthTokens& tokens);

    // True for the paths of sign-in.
    static bool serves(const QString& path);
    // The reply for a request to one of those paths.
    // `client` is the address the request comes from, which the sign-in throttle counts.
    HttpReply handle(const HttpRequest& request, const QHostAddress& client);

private:
    HttpReply signInWithCustomToken(const Json& body);
    HttpReply signInWithPassword(const Json& body, const QString& peer);
    HttpReply refresh(const HttpRequest& request);
    Json signedIn(const Principal& principal, const QString& refreshToken) const;

    BackendState& _state;
    const AuthTokens& _tokens;
    SignInThrottle _throttle;
};

}  // namespace zembra::backend
