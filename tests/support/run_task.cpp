/*
 * Keeps the Qt event loop turning for a set time while a test waits.
 */
#include "tests/support/run_task.h"

namespace zembra::test {

void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

}  // namespace zembra::test
