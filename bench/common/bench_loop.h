#pragma once

// What the benchmarks share: waits that sleep in the event loop and the process's CPU time.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <sys/resource.h>

namespace zembra::bench {

// Sleeps in the event loop until `condition` holds or `limit` passes: a spinning wait would take a
// core from the encoder and count in the CPU figure. Frames arrive as posted events and wake it.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(20);
    while (!condition()) {
        if (clock.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void sleepFor(std::chrono::milliseconds duration)
{
    QElapsedTimer clock;
    clock.start();
    waitFor([&] { return clock.elapsed() >= duration.count(); }, duration + std::chrono::seconds(1));
}

// User and system time of this process, in seconds.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace zembra::bench
