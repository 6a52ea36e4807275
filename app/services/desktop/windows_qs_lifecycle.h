#pragma once

#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// The quick-support program's own lifecycle on Windows. Nothing of it exists on this build.
class WindowsQsLifecycle {
public:
    // Removes the temporary service of a logon-mode session; completes at once here.
    QCoro::Task<void> removeTemporaryService();
};

}  // namespace zembra
