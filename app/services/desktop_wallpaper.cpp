/*
 * Passes each request to suppress or restore the wallpaper through one chain to a configurable
 * step, which does nothing by default.
 */
#include "app/services/desktop_wallpaper.h"

namespace zembra {

namespace {

QCoro::Task<void> noWallpaperStep(bool)
{
    co_return;
}

}  // namespace

DesktopWallpaperController::DesktopWallpaperController() : DesktopWallpaperController(Options{}) {}

DesktopWallpaperController::DesktopWallpaperController(Options options)
    : _applyStep(options.applyStep ? std::move(options.applyStep) : Step(noWallpaperStep))
{
}

QCoro::Task<void> DesktopWallpaperController::setSuppressed(bool suppressed)
{
    // The queued work carries its own copy of the step, so it does not read the member later.
    Step step = _applyStep;
    co_await _chain.enqueue([step, suppressed] { return step(suppressed); });
}

QCoro::Task<void> DesktopWallpaperController::dispose()
{
    // Disposal queues a restore like any other request; the caller must await it to know it has
    // finished.
    return setSuppressed(false);
}

}  // namespace zembra
