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
    void requestScreenCapture(Answer answer) override { answer(screenCapturePreflight()); }
    bool eventPostingPreflight() override;
    void requestEventPosting(Answer answer) override { answer(eventPostingPreflight()); }

private:
    std::shared_ptr<X11Connection> _connection;
};

}  // namespace zembra
