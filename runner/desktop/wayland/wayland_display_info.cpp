/*
 * Reports the portal's stream as the single display, reading the shared session anew on each call.
 */
#include "runner/desktop/wayland/wayland_display_info.h"

#include "runner/desktop/wayland/portal_session.h"

namespace zembra {

WaylandDisplayInfo::WaylandDisplayInfo(std::shared_ptr<PortalSession> session) : _session(std::move(session)) {}

std::uint32_t WaylandDisplayInfo::mainDisplayId()
{
    return _session->running() && _session->stream() ? _session->stream()->nodeId : 0;
}

DisplayBounds WaylandDisplayInfo::displayBounds(std::uint32_t displayId)
{
    // Id 0 means no display. A match with a nonzero id also proves that a stream is present, which
    // the dereference below needs.
    if (displayId == 0 || displayId != mainDisplayId()) {
        return {};
    }
    const QRect& geometry = _session->stream()->geometry;
    return {.x = double(geometry.x()), .y = double(geometry.y()), .width = double(geometry.width()),
            .height = double(geometry.height())};
}

}  // namespace zembra
