#pragma once

#include "runner/desktop/desktop_access.h"
#include "runner/desktop/desktop_event.h"
#include "runner/desktop/display_info.h"
#include "runner/desktop/input_clock.h"
#include "runner/desktop/link_opener.h"
#include "runner/desktop/login_item.h"
#include "runner/desktop/session_activity.h"

#include <memory>

namespace zembra {

// The desktop services the program uses, one per concern. `eventSource` is handed on to the
// input injector; it is null when it could not be created (then input cannot be enabled).
struct Desktop {
    std::unique_ptr<DisplayInfo> displays;
    std::unique_ptr<DesktopAccess> access;
    std::unique_ptr<EventSource> eventSource;
    std::unique_ptr<SessionActivity> session;
    std::unique_ptr<InputClock> clock;
    std::unique_ptr<LinkOpener> links;
    std::unique_ptr<LoginItem> loginItem;
};

}  // namespace zembra
