#pragma once

#include <functional>

namespace zembra {

enum class SessionNotification {
    sessionDidResignActive,
    willSleep,
    sessionDidBecomeActive,
    applicationDidBecomeActive,
};

// Activity of the user's login session and of this application.
class SessionActivity {
public:
    using Token = int;

    virtual ~SessionActivity() = default;
    // Whether this application is the active (focused) one.
    virtual bool applicationActive() = 0;
    // Calls `handler` on the main thread each time `notification` happens, until removed.
    virtual Token addObserver(SessionNotification notification, std::function<void()> handler) = 0;
    virtual void removeObserver(Token token) = 0;
};

}  // namespace zembra
