#pragma once

#include "runner/desktop/display_info.h"

#include <memory>

namespace zembra {

class X11Connection;

// The main display is the XRandR primary output (or, when none is marked primary, the first
// active one); its bounds are its CRTC's rectangle in root pixels. Without RandR or without an
// active output, display 0 stands for the whole root window.
class X11DisplayInfo : public DisplayInfo {
public:
    explicit X11DisplayInfo(std::shared_ptr<X11Connection> connection);

    std::uint32_t mainDisplayId() override;
    DisplayBounds displayBounds(std::uint32_t displayId) override;

private:
    DisplayBounds rootBounds() const;

    std::shared_ptr<X11Connection> _connection;
};

}  // namespace zembra
