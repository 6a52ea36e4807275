#include "platform/x11/x11_error_log.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace zembra {
namespace {

// Threads with a connection each, as the display capture runs beside the injector: each one's
// failures and successes are its own, however the error replies interleave.
TEST(X11ErrorLog, ErrorsAreCountedPerConnectionOnAnyThread)
{
    test::WebrtcXvfbDisplay display;
    if (!display.start(QSize(320, 240))) {
        GTEST_SKIP() << display.error().toStdString();
    }
    X11ErrorLog::install();
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::atomic<int> wrong{0};
    std::atomic<int> unopened{0};
    const QByteArray name = display.name().toLocal8Bit();
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        // Half of them fail every request, the other half never do.
        const bool failing = index % 2 == 0;
        workers.emplace_back([&, failing] {
            Display* connection = XOpenDisplay(name.constData());
            if (!connection) {
                ++unopened;
                return;
            }
            KeySym symbols[2] = {0x61, 0x62};
            for (int round = 0; round < rounds; ++round) {
                if (failing) {
                    // Past the last keycode: BadValue.
                    XChangeKeyboardMapping(connection, 255, 1, symbols, 2);
                } else {
                    XNoOp(connection);
                }
                if (X11ErrorLog::syncSucceeded(connection) == failing) {
                    ++wrong;
                }
            }
            XCloseDisplay(connection);
            X11ErrorLog::forget(connection);
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(unopened, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zembra
