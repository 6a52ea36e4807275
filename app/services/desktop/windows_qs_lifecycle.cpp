/*
 * Completes the removal as a finished coroutine, touching no state.
 */
#include "app/services/desktop/windows_qs_lifecycle.h"

namespace zembra {

QCoro::Task<void> WindowsQsLifecycle::removeTemporaryService()
{
    co_return;
}

}  // namespace zembra
