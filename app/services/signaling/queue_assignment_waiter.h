#pragma once

#include "app/services/cloud/zembra_cloud_api.h"

#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// What the queue hands over: the assigned session and the receiver's token for it.
struct QueueAssignment {
    QString sessionId{};
    QString hostToken{};
};

// Repeats the presence heartbeat until the queue assigns a session, hands that over once, and stops.
class QueueAssignmentWaiter {
public:
    // Starts a one-shot timer that runs `onExpiry` after `duration`; the returned function
    // cancels it (and does nothing once it fired).
    using StartTimer = std::function<std::function<void()>(std::chrono::milliseconds duration,
                                                           std::function<void()> onExpiry)>;

    // The queue assigns within seconds; a heartbeat every 15 s keeps a waiting fleet cheap. The
    // interval runs from a heartbeat's start: a backend that holds the heartbeat until it has news
    // has already spent that time waiting, so the next one follows at once. The first follows the
    // reply that brought the receiver online at once, so that such a backend has one from the start.
    static constexpr std::chrono::milliseconds defaultInterval{15'000};

    struct Options {
        std::function<QCoro::Task<HostHeartbeatResponse>()> heartbeat{};
        std::function<QCoro::Task<void>(QueueAssignment assignment)> onAssigned{};
        std::function<void(std::exception_ptr error)> onError{};
        std::chrono::milliseconds interval = defaultInterval;
        // A Qt single-shot timer when empty.
        StartTimer startTimer{};
        // The clock the interval is measured on; the steady clock when empty.
        std::function<std::chrono::milliseconds()> now{};
    };

    explicit QueueAssignmentWaiter(Options options);
    ~QueueAssignmentWaiter();

    QueueAssignmentWaiter(const QueueAssignmentWaiter&) = delete;
    QueueAssignmentWaiter& operator=(const QueueAssignmentWaiter&) = delete;

    // Acts on the reply that made the receiver online and, unless that closed the waiter, sends the next at once.
    void start(const HostHeartbeatResponse& firstReply);
    // Asks at once when `sessionId` is new.
    void hint(const QString& sessionId);
    void acceptHeartbeat(const HostHeartbeatResponse& reply);
    void accept(const QueueAssignment& assignment);
    // Stops for good; a turn in flight is then ignored.
    void close();

    bool isClosed() const { return _closed; }

private:
    void _schedule(std::chrono::milliseconds delay);
    void _cancelPendingTimer();
    QCoro::Task<void> _poll();

    std::function<QCoro::Task<HostHeartbeatResponse>()> _heartbeat;
    std::function<QCoro::Task<void>(QueueAssignment)> _onAssigned;
    std::function<void(std::exception_ptr)> _onError;
    std::chrono::milliseconds _interval;
    StartTimer _startTimer;
    std::function<std::chrono::milliseconds()> _now;
    std::function<void()> _cancelTimer;
    bool _closed = false;
    bool _polling = false;
    std::optional<QString> _lastHint;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
