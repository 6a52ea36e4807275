#pragma once

#include "platform/async/completer.h"

#include <QTimer>
#include <qcoro6/qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zembra {

// Suspends for `duration` on the event loop.
QCoro::Task<void> delay(std::chrono::milliseconds duration);

namespace detail {

template <typename T>
QCoro::Task<void> forwardInto(QCoro::Task<T> task, Completer<T> completer)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completer.complete();
        } else {
            completer.complete(co_await std::move(task));
        }
    } catch (...) {
        completer.fail(std::current_exception());
    }
}

}  // namespace detail

// Awaits `task` for at most `limit`; then throws TimeoutError. There is no cancellation:
// the task runs on to its end and its result is dropped, so callers must abort what it waits on.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString message = {})
{
    Completer<T> completer;
    detail::forwardInto(std::move(task), completer);
    completer.failAfter(limit, message);
    co_return co_await completer;
}

// Runs appended jobs one after another: each starts after the previous one ended,
// whether it succeeded or failed. A job's failure reaches only its own awaiter.
class SerialChain {
public:
    using Job = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> enqueue(Job job);

    // Completes once every job appended so far has ended.
    QCoro::Task<void> drain();

private:
    Completer<void> _tail = [] {
        Completer<void> done;
        done.complete();
        return done;
    }();
};

}  // namespace zembra
