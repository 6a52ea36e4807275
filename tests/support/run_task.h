#pragma once

#include "platform/errors/errors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <exception>
#include <memory>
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
    // Shared with the runner: after a time-out it lives on and may still complete into this.
    struct Outcome {
        std::optional<Stored> result;
        std::exception_ptr error;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out->result = true;
            } else {
                out->result.emplace(co_await std::move(inner));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    };
    auto started = runner(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->done; }, limit)) {
        throw TimeoutError(limit, QStringLiteral("test task"));
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->result);
    }
}

}  // namespace zembra::test
