#pragma once

namespace zembra {

// The two accesses the receiver needs. A preflight only tests; a request may prompt the user
// and answers whether the access is granted afterwards.
class DesktopAccess {
public:
    virtual ~DesktopAccess() = default;
    virtual bool screenCapturePreflight() = 0;
    virtual bool requestScreenCapture() = 0;
    virtual bool eventPostingPreflight() = 0;
    virtual bool requestEventPosting() = 0;
};

}  // namespace zembra
