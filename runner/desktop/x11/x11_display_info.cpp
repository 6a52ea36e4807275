/*
 * Answers which RandR output is the main display and what rectangle a display id covers, asking
 * the X server anew on each call and keeping only the connection. A non-zero display id is the
 * RROutput number itself. Both public calls search through findOutput, which accepts an output
 * only if activeOutput finds it driving a CRTC of non-zero size, so an id whose monitor was
 * switched off stops resolving.
 */
#include "runner/desktop/x11/x11_display_info.h"

#include "runner/desktop/x11/x11_connection.h"

#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zembra {

namespace {

struct ActiveOutput {
    RROutput output;
    DisplayBounds bounds;
};

std::optional<ActiveOutput> activeOutput(Display* display, XRRScreenResources* resources, RROutput output)
{
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (!info) {
        return std::nullopt;
    }
    std::optional<ActiveOutput> result;
    // An output with unknown connection state still qualifies; a connected one without a CRTC is
    // switched off and has no rectangle.
    if (info->connection != RR_Disconnected && info->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0) {
                result = ActiveOutput{output, {double(crtc->x), double(crtc->y), double(crtc->width),
                                               double(crtc->height)}};
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return result;
}

// `wanted` none: the primary output, else the first active one.
std::optional<ActiveOutput> findOutput(Display* display, std::optional<RROutput> wanted)
{
    Window root = DefaultRootWindow(display);
    // The Current variant returns the configuration the server already holds, without making it
    // probe the monitors again.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) {
        return std::nullopt;
    }
    std::optional<ActiveOutput> found;
    if (wanted) {
        for (int i = 0; i < resources->noutput && !found; ++i) {
            if (resources->outputs[i] == *wanted) {
                found = activeOutput(display, resources, *wanted);
            }
        }
    } else {
        RROutput primary = XRRGetOutputPrimary(display, root);
        if (primary != None) {
            found = activeOutput(display, resources, primary);
        }
        // Also runs when a primary is set but inactive, and stops at the first active output.
        for (int i = 0; i < resources->noutput && !found; ++i) {
            found = activeOutput(display, resources, resources->outputs[i]);
        }
    }
    XRRFreeScreenResources(resources);
    return found;
}

}  // namespace

X11DisplayInfo::X11DisplayInfo(std::shared_ptr<X11Connection> connection) : _connection(std::move(connection)) {}

DisplayBounds X11DisplayInfo::rootBounds() const
{
    Display* display = _connection->display();
    int screen = DefaultScreen(display);
    return {0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))};
}

std::uint32_t X11DisplayInfo::mainDisplayId()
{
    if (!_connection || !_connection->hasRandr()) {
        return 0;
    }
    std::optional<ActiveOutput> main = findOutput(_connection->display(), std::nullopt);
    return main ? std::uint32_t(main->output) : 0;
}

DisplayBounds X11DisplayInfo::displayBounds(std::uint32_t displayId)
{
    // Must come before the branch for id 0, because rootBounds dereferences the connection.
    if (!_connection) {
        return {};
    }
    if (displayId == 0) {
        // Once an active output exists, id 0 yields empty bounds rather than the root window.
        return mainDisplayId() == 0 ? rootBounds() : DisplayBounds{};
    }
    if (!_connection->hasRandr()) {
        return {};
    }
    std::optional<ActiveOutput> output = findOutput(_connection->display(), RROutput(displayId));
    return output ? output->bounds : DisplayBounds{};
}

}  // namespace zembra
