#pragma once

#include "runner/desktop/desktop_access.h"

#include <memory>

namespace zembra {

class X11Connection;

// On X11 nothing prompts: screen capture is granted when the root window can be read, event
// posting when the server has XTest. Requesting tests again.
class X11DesktopAccess : public DesktopAccess {
public:
    explicit X11DesktopAccess(std::shared_ptr<X11Connection> connection);

    bool screenCapturePreflight() override;
    bool requestScreenCapture() override { return screenCapturePreflight(); }
    bool eventPostingPreflight() override;
    bool requestEventPosting() override { return eventPostingPreflight(); }

private:
    std::shared_ptr<X11Connection> _connection;
};

}  // namespace zembra
