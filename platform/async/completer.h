#pragma once

#include "platform/errors/errors.h"

#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace zembra {

namespace detail {

template <typename T>
struct CompleterState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    bool done = false;

    void finish()
    {
        done = true;
        auto pending = std::move(waiters);
        waiters.clear();
        // Resume from the event loop, never from inside the completing call: the completer's
        // owner may still be on the stack.
        for (auto handle : pending) {
            QTimer::singleShot(0, [handle] { handle.resume(); });
        }
    }
};

template <typename T>
struct CompleterAwaiter {
    std::shared_ptr<CompleterState<T>> state;

    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    T await_resume()
    {
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return *state->value;
        }
    }
};

}  // namespace detail

// A one-shot result that any number of coroutines can await. The first completion wins;
// later ones are ignored. Copies share the same state.
template <typename T = void>
class Completer {
public:
    Completer() : _state(std::make_shared<detail::CompleterState<T>>()) {}

    bool isCompleted() const { return _state->done; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value)
    {
        if (_state->done) {
            return false;
        }
        _state->value.emplace(std::move(value));
        _state->finish();
        return true;
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool complete()
    {
        if (_state->done) {
            return false;
        }
        _state->value.emplace();
        _state->finish();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (_state->done) {
            return false;
        }
        _state->error = std::move(error);
        _state->finish();
        return true;
    }

    template <typename E>
    bool fail(E error)
    {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    // Fails the completer with a TimeoutError when it has not completed within `limit`.
    void failAfter(std::chrono::milliseconds limit, const QString& message = {})
    {
        std::weak_ptr<detail::CompleterState<T>> weak = _state;
        QTimer::singleShot(limit, [weak, limit, message] {
            if (auto state = weak.lock(); state && !state->done) {
                Completer(state).fail(TimeoutError(limit, message));
            }
        });
    }

    detail::CompleterAwaiter<T> operator co_await() const { return {_state}; }

private:
    explicit Completer(std::shared_ptr<detail::CompleterState<T>> state) : _state(std::move(state)) {}

    std::shared_ptr<detail::CompleterState<T>> _state;
};

}  // namespace zembra
