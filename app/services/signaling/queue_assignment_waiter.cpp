#include "app/services/signaling/queue_assignment_waiter.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace zembra {

namespace {

std::function<void()> startQtTimer(std::chrono::milliseconds duration, std::function<void()> onExpiry)
{
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    // deleteLater rather than delete, because the timer is still emitting timeout and its
    // connection owns this running lambda.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, onExpiry = std::move(onExpiry)] {
        timer->deleteLater();
        onExpiry();
    });
    timer->start(duration);
    // The cancel function can outlive the timer; once the timer is deleted the guard reads null
    // and cancelling does nothing.
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
}

// Runs the hand-over on its own so that a failure, at once or later, reaches onError.
QCoro::Task<void> runAssigned(std::function<QCoro::Task<void>(QueueAssignment)> onAssigned,
                              std::function<void(std::exception_ptr)> onError, QueueAssignment assignment)
{
    try {
        co_await onAssigned(std::move(assignment));
    } catch (...) {
        if (onError) {
            onError(std::current_exception());
        }
    }
}

}  // namespace

QueueAssignmentWaiter::QueueAssignmentWaiter(Options options)
    : _heartbeat(std::move(options.heartbeat)),
      _onAssigned(std::move(options.onAssigned)),
      _onError(std::move(options.onError)),
      _interval(options.interval),
      _startTimer(options.startTimer ? std::move(options.startTimer) : StartTimer(startQtTimer)),
      _now(options.now ? std::move(options.now) : std::function<std::chrono::milliseconds()>([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
      }))
{
}

QueueAssignmentWaiter::~QueueAssignmentWaiter()
{
    *_alive = false;
    _cancelPendingTimer();
}

void QueueAssignmentWaiter::start(const HostHeartbeatResponse& firstReply)
{
    acceptHeartbeat(firstReply);
    if (!_closed) {
        _schedule(std::chrono::milliseconds(0));
    }
}

void QueueAssignmentWaiter::hint(const QString& sessionId)
{
    if (_closed || sessionId.isEmpty() || _lastHint == sessionId) {
        return;
    }
    // Recorded even while a turn is running, so the same id starts no extra turn later.
    _lastHint = sessionId;
    if (_polling) {
        return;
    }
    _cancelPendingTimer();
    _poll();
}

void QueueAssignmentWaiter::acceptHeartbeat(const HostHeartbeatResponse& reply)
{
    if (reply.shutdownRequested) {
        close();
    } else if (reply.hasAssignedSession()) {
        accept(QueueAssignment{.sessionId = *reply.assignedSessionId, .hostToken = reply.hostToken});
    }
}

void QueueAssignmentWaiter::accept(const QueueAssignment& assignment)
{
    // An assignment without a token leaves the waiter open, so the heartbeats go on.
    if (_closed || assignment.hostToken.isEmpty()) {
        return;
    }
    close();
    // The coroutine holds its own copies of the callbacks, so the hand-over can finish after the
    // waiter is destroyed.
    runAssigned(_onAssigned, _onError, assignment);
}

void QueueAssignmentWaiter::close()
{
    _closed = true;
    _cancelPendingTimer();
}

void QueueAssignmentWaiter::_schedule(std::chrono::milliseconds delay)
{
    _cancelPendingTimer();
    _cancelTimer = _startTimer(delay, [this] {
        _cancelTimer = {};
        _poll();
    });
}

void QueueAssignmentWaiter::_cancelPendingTimer()
{
    if (auto cancel = std::exchange(_cancelTimer, {})) {
        cancel();
    }
}

QCoro::Task<void> QueueAssignmentWaiter::_poll()
{
    if (_closed || _polling) {
        co_return;
    }
    _polling = true;
    const std::shared_ptr<bool> alive = _alive;
    const std::chrono::milliseconds startedAt = _now();
    std::optional<HostHeartbeatResponse> reply;
    std::exception_ptr failure;
    try {
        reply = co_await _heartbeat();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    std::exception_ptr handlerFailure;
    if (!_closed) {
        try {
            if (reply) {
                acceptHeartbeat(*reply);
            } else {
                if (_onError) {
                    _onError(failure);
                }
            }
        } catch (...) {
            handlerFailure = std::current_exception();
        }
    }
    if (!*alive) {
        if (handlerFailure) {
            std::rethrow_exception(handlerFailure);
        }
        co_return;
    }
    _polling = false;
    if (!_closed) {
        // A failed heartbeat waits the whole interval, so that an unreachable backend is not hammered.
        const std::chrono::milliseconds spent = reply ? _now() - startedAt : std::chrono::milliseconds(0);
        _schedule(std::max(std::chrono::milliseconds(0), _interval - spent));
    }
    if (handlerFailure) {
        std::rethrow_exception(handlerFailure);
    }
}

}  // namespace zembra
