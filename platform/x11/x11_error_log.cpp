#include "platform/x11/x11_error_log.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace zembra {

namespace {

// Xlib calls the handler on whichever thread reads the error reply, so the table is locked.
std::mutex& errorsLock()
{
    static std::mutex lock;
    return lock;
}

std::map<Display*, unsigned long>& errorCounts()
{
    static std::map<Display*, unsigned long> counts;
    return counts;
}

unsigned long errorCount(Display* display)
{
    const std::lock_guard guard(errorsLock());
    const auto it = errorCounts().find(display);
    return it == errorCounts().end() ? 0 : it->second;
}

int recordError(Display* display, XErrorEvent*)
{
    const std::lock_guard guard(errorsLock());
    ++errorCounts()[display];
    return 0;
}

}  // namespace

void X11ErrorLog::install()
{
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(recordError); });
}

bool X11ErrorLog::syncSucceeded(Display* display)
{
    const unsigned long before = errorCount(display);
    XSync(display, False);
    return errorCount(display) == before;
}

void X11ErrorLog::forget(Display* display)
{
    const std::lock_guard guard(errorsLock());
    errorCounts().erase(display);
}

}  // namespace zembra
