#pragma once

#include "platform/errors/errors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <type_traits>

namespace zembra::test {

// Runs the event loop until `condition` holds or `limit` passes; true when it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for `duration`.
void spin(std::chrono::milliseconds duration);

// Awaits a task from plain test code, rethrowing its exception (QCoro::waitFor would hang on one).
// Throws TimeoutError if it has not finished within `limit`.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool done = false;
    auto runner = [](QCoro::Task<T> inner, std::optional<Stored>& out, std::exception_ptr& failure,
                     bool& finished) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out = true;
            } else {
                out.emplace(co_await std::move(inner));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    };
    auto started = runner(std::move(task), result, error, done);
    if (!waitUntil([&] { return done; }, limit)) {
        throw TimeoutError(limit, QStringLiteral("test task"));
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace zembra::test
