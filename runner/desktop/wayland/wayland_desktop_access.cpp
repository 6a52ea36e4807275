/*
 * Answers both access questions from the state of one shared portal session. A request starts that
 * session and, in its callback, answers with the matching preflight, so one start can grant the
 * screen and still refuse input.
 */
#include "runner/desktop/wayland/wayland_desktop_access.h"

#include "runner/desktop/wayland/portal_session.h"

namespace zembra {

WaylandDesktopAccess::WaylandDesktopAccess(std::shared_ptr<PortalSession> session) : _session(std::move(session)) {}

bool WaylandDesktopAccess::screenCapturePreflight()
{
    return _session->running() && _session->stream().has_value();
}

void WaylandDesktopAccess::requestScreenCapture(Answer answer)
{
    _session->start([this, answer = std::move(answer)] { answer(screenCapturePreflight()); });
}

bool WaylandDesktopAccess::eventPostingPreflight()
{
    return _session->inputGranted();
}

void WaylandDesktopAccess::requestEventPosting(Answer answer)
{
    _session->start([this, answer = std::move(answer)] { answer(eventPostingPreflight()); });
}

}  // namespace zembra
