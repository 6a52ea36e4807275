#pragma once

#include <QString>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Whether the native side is ready, with a text for the person.
struct NativeBootstrapResult {
    bool ok = false;
    QString message;
    std::optional<QString> detail;
};

// Makes sure the local native service (and in master mode the per-user capture worker) runs
// before the receiver goes online. Those programs exist only on Windows; this build answers
// "not available".
class NativeServiceBootstrap {
public:
    QCoro::Task<NativeBootstrapResult> ensureReady();
    QCoro::Task<NativeBootstrapResult> ensureUserWorkerReady();
    QCoro::Task<void> dispose();
    QCoro::Task<void> disposeUserWorker();
};

}  // namespace zembra
