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
    Step step = _applyStep;
    // A named job: GCC 12 miscompiles a lambda converted to std::function inside a co_await operand.
    SerialChain::Job job = [step, suppressed] { return step(suppressed); };
    co_await _chain.enqueue(std::move(job));
}

QCoro::Task<void> DesktopWallpaperController::dispose()
{
    return setSuppressed(false);
}

}  // namespace zembra
