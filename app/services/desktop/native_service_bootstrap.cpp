/*
 * Answers both readiness calls without waiting, with ok false, no detail and an Italian text for
 * the person, and makes both dispose calls do nothing.
 */
#include "app/services/desktop/native_service_bootstrap.h"

namespace zembra {

QCoro::Task<NativeBootstrapResult> NativeServiceBootstrap::ensureReady()
{
    co_return NativeBootstrapResult{.ok = false,
                                    .message = QStringLiteral("Bootstrap automatico disponibile solo su Windows."),
                                    .detail = std::nullopt};
}

QCoro::Task<NativeBootstrapResult> NativeServiceBootstrap::ensureUserWorkerReady()
{
    co_return NativeBootstrapResult{.ok = false,
                                    .message = QStringLiteral("Cattura nativa disponibile solo su Windows."),
                                    .detail = std::nullopt};
}

// Nothing was started, so there is nothing to stop, and repeated calls have no effect.
QCoro::Task<void> NativeServiceBootstrap::dispose()
{
    co_return;
}

QCoro::Task<void> NativeServiceBootstrap::disposeUserWorker()
{
    co_return;
}

}  // namespace zembra
