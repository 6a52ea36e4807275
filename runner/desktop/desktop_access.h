#pragma once

#include <functional>

namespace zembra {

// The two accesses the receiver needs. A preflight only tests; a request may prompt the user
// and answers, possibly later, whether the access is granted afterwards.
class DesktopAccess {
public:
    // Called exactly once, on the Qt thread; it may be called before the request returns.
    using Answer = std::function<void(bool granted)>;

    virtual ~DesktopAccess() = default;
    virtual bool screenCapturePreflight() = 0;
    virtual void requestScreenCapture(Answer answer) = 0;
    virtual bool eventPostingPreflight() = 0;
    virtual void requestEventPosting(Answer answer) = 0;
    // Whether a missing access is granted in the system's privacy settings, which a request then
    // opens; false where the request itself was the person's whole say.
    virtual bool grantedInSettings() const { return true; }
};

}  // namespace zembra
