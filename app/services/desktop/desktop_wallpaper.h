#pragma once

#include "platform/async/async.h"

#include <functional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Hides the desktop wallpaper during a session and restores it. Steps run one after another in
// the order they were asked for; a failed step reaches only its own caller.
class DesktopWallpaperController {
public:
    // One step: hide (true) or restore (false) the wallpaper. This build has no wallpaper to
    // switch, so the default step does nothing.
    using Step = std::function<QCoro::Task<void>(bool suppressed)>;

    struct Options {
        Step applyStep = {};
    };

    DesktopWallpaperController();
    explicit DesktopWallpaperController(Options options);

    QCoro::Task<void> setSuppressed(bool suppressed);
    // Appends the final restore.
    QCoro::Task<void> dispose();

private:
    Step _applyStep;
    SerialChain _chain;
};

}  // namespace zembra
