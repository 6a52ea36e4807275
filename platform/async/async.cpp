/*
 * Suspends coroutines on a timer, and runs jobs in order by making each wait on the completer its
 * predecessor left as the tail.
 */
#include "platform/async/async.h"

#include <qcoro6/qcoro/qcorotimer.h>

namespace zembra {

QCoro::Task<void> delay(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

QCoro::Task<void> SerialChain::enqueue(Job job)
{
    Completer<void> previous = _tail;
    Completer<void> mine;
    _tail = mine;
    try {
        co_await previous;
    } catch (...) {
    }
    try {
        co_await job();
    } catch (...) {
        // Completed on failure too, or the jobs behind this one would wait forever.
        mine.complete();
        throw;
    }
    mine.complete();
}

QCoro::Task<void> SerialChain::drain()
{
    Completer<void> tail = _tail;
    co_await tail;
}

}  // namespace zembra
