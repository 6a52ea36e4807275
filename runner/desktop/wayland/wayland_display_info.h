#pragma once

#include "runner/desktop/display_info.h"

#include <memory>

namespace zembra {

class PortalSession;

// The one display the portal shares: its stream's node is its id (a new session, a new id), its
// place and size come with the stream. No display while no session runs.
class WaylandDisplayInfo : public DisplayInfo {
public:
    explicit WaylandDisplayInfo(std::shared_ptr<PortalSession> session);

    std::uint32_t mainDisplayId() override;
    DisplayBounds displayBounds(std::uint32_t displayId) override;

private:
    std::shared_ptr<PortalSession> _session;
};

}  // namespace zembra
