/*
 * Puts each hide or restore request on one serial chain, so a dispose called after a hide runs its
 * restore after that hide.
 */
#include "app/services/desktop/desktop_wallpaper.h"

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
    // The job carries its own copy of the step, so it need not reach back into the controller when
    // its turn comes.
    Step step = _applyStep;
    // Named first: GCC 12 co_await temporaries.
    SerialChain::Job job = [step, suppressed] { return step(suppressed); };
    co_await _chain.enqueue(std::move(job));
}

QCoro::Task<void> DesktopWallpaperController::dispose()
{
    return setSuppressed(false);
}

}  // namespace zembra
