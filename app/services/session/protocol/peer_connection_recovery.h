#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// A one-shot timer that can be cancelled; dropping the handle cancels it too.
class RecoveryTimer {
public:
    virtual ~RecoveryTimer() = default;
    virtual void cancel() = 0;
};

// Starts one-shot timers; the default runs them on the Qt event loop, tests inject their own clock.
using RecoveryTimerSource =
    std::function<std::unique_ptr<RecoveryTimer>(std::chrono::milliseconds delay, std::function<void()> fire)>;

RecoveryTimerSource qtRecoveryTimerSource();

// The 120 s window in which a broken peer connection may come back, with an optional schedule of
// recovery attempts. It holds no reference to the connection: its owner says when a recovery
// begins and when the connection is back.
class PeerConnectionRecovery {
public:
    struct Options {
        std::function<void()> onTimeout;
        // One recovery attempt; absent on the host, which only waits for the viewer.
        std::function<QCoro::Task<void>()> retry = {};
        RecoveryTimerSource timers = qtRecoveryTimerSource();
    };

    // How long a broken connection may take to come back before the session counts as failed.
    static constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(120);
    // The first attempt leaves ICE a moment to recover by itself.
    static constexpr std::chrono::milliseconds kFirstRetryDelay = std::chrono::seconds(1);
    // Later attempts start this long after the previous one ended, so restarts never pile up.
    static constexpr std::chrono::milliseconds kRetryInterval = std::chrono::seconds(5);

    explicit PeerConnectionRecovery(Options options);
    ~PeerConnectionRecovery();
    PeerConnectionRecovery(const PeerConnectionRecovery&) = delete;
    PeerConnectionRecovery& operator=(const PeerConnectionRecovery&) = delete;

    void begin();
    void recovered();
    void dispose();

    bool isRecovering() const { return _deadlineTimer != nullptr; }
    bool isDisposed() const { return _disposed; }

private:
    void _scheduleRetry(int generation, std::chrono::milliseconds delay);
    QCoro::Task<void> _attempt(int generation);
    void _onDeadline();

    std::function<void()> _onTimeout;
    std::function<QCoro::Task<void>()> _retry;
    RecoveryTimerSource _timers;
    std::unique_ptr<RecoveryTimer> _deadlineTimer;
    std::unique_ptr<RecoveryTimer> _retryTimer;
    bool _attemptRunning = false;
    bool _disposed = false;
    int _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
