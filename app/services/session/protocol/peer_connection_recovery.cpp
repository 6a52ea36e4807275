#include "app/services/session/protocol/peer_connection_recovery.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

#include <QTimer>

namespace zembra {

namespace {

class QtRecoveryTimer final : public RecoveryTimer {
public:
    QtRecoveryTimer(std::chrono::milliseconds delay, std::function<void()> fire) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        QObject::connect(_timer, &QTimer::timeout, _timer, std::move(fire));
        _timer->start(delay);
    }

    // The handle is often dropped from inside its own callback; the timer object goes later.
    ~QtRecoveryTimer() override
    {
        _timer->stop();
        _timer->deleteLater();
    }

    void cancel() override { _timer->stop(); }

private:
    QTimer* _timer;
};

}  // namespace

RecoveryTimerSource qtRecoveryTimerSource()
{
    return [](std::chrono::milliseconds delay, std::function<void()> fire) -> std::unique_ptr<RecoveryTimer> {
        return std::make_unique<QtRecoveryTimer>(delay, std::move(fire));
    };
}

PeerConnectionRecovery::PeerConnectionRecovery(Options options)
    : _onTimeout(std::move(options.onTimeout)), _retry(std::move(options.retry)), _timers(std::move(options.timers))
{
}

PeerConnectionRecovery::~PeerConnectionRecovery()
{
    *_alive = false;
}

void PeerConnectionRecovery::begin()
{
    if (_disposed || _deadlineTimer) {
        return;
    }
    const int generation = ++_generation;
    _deadlineTimer = _timers(kDeadline, [this] { _onDeadline(); });
    _scheduleRetry(generation, kFirstRetryDelay);
}

void PeerConnectionRecovery::_scheduleRetry(int generation, std::chrono::milliseconds delay)
{
    if (!_retry) {
        return;
    }
    _retryTimer = _timers(delay, [this, generation] { _attempt(generation); });
}

QCoro::Task<void> PeerConnectionRecovery::_attempt(int generation)
{
    if (_disposed || _generation != generation || !_deadlineTimer) {
        co_return;
    }
    if (_attemptRunning) {
        _scheduleRetry(generation, kRetryInterval);
        co_return;
    }
    _attemptRunning = true;
    auto alive = _alive;
    try {
        co_await _retry();
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("reconnect"), QStringLiteral("Recovery attempt failed: ") + errorText(error));
    }
    if (!*alive) {
        co_return;
    }
    _attemptRunning = false;
    if (!_disposed && _generation == generation && _deadlineTimer) {
        _scheduleRetry(generation, kRetryInterval);
    }
}

void PeerConnectionRecovery::_onDeadline()
{
    recovered();
    if (_onTimeout) {
        _onTimeout();
    }
}

void PeerConnectionRecovery::recovered()
{
    ++_generation;
    if (_deadlineTimer) {
        _deadlineTimer->cancel();
    }
    if (_retryTimer) {
        _retryTimer->cancel();
    }
    _deadlineTimer.reset();
    _retryTimer.reset();
}

void PeerConnectionRecovery::dispose()
{
    _disposed = true;
    recovered();
}

}  // namespace zembra
