#pragma once

#include "runner/desktop/desktop_access.h"

#include <memory>

namespace zembra {

class PortalSession;

// On Wayland one portal dialog grants both accesses: the screen when a stream came back, input
// when the person also allowed interaction. A request asks only when no session runs; a running
// session's answer stands until the person stops sharing.
class WaylandDesktopAccess : public DesktopAccess {
public:
    explicit WaylandDesktopAccess(std::shared_ptr<PortalSession> session);

    bool screenCapturePreflight() override;
    void requestScreenCapture(Answer answer) override;
    bool eventPostingPreflight() override;
    void requestEventPosting(Answer answer) override;
    bool grantedInSettings() const override { return false; }

private:
    std::shared_ptr<PortalSession> _session;
};

}  // namespace zembra
