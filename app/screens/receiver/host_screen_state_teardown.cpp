// The shutdown the backend asks for and the teardown the screen's removal runs.

#include "app/screens/receiver/host_screen_state.h"

#include "app/screens/receiver/host_screen_state_support.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/firebase_auth/firebase_auth.h"

namespace zembra {

using namespace host_screen_state_support;

// 10. Shutting down on the backend's request.
QCoro::Task<void> HostScreenState::_shutdownAfterQueueRemoval(bool skipOffline)
{
    if (_closing) {
        co_return;
    }
    _closing = true;
    _skipOffline = skipOffline;
    _online = false;
    // The shutdown takes over a running reset: that reset stops at its next step, and a shutdown
    // that fails leaves the reset button working at once instead of after the late exit.
    if (_resetting) {
        _resetting = false;
        ++_resetSerial;
    }
    const std::shared_ptr<bool> alive = _alive;
    Completer<void> teardown = _disposeResources();
    QCoro::Task<void> whole = awaitCompleter(teardown);
    const std::chrono::milliseconds limit = _options.platform.shutdownLimit;
    const QString what = QStringLiteral("shutdown teardown");
    std::optional<QString> failure;
    bool timedOut = false;
    try {
        co_await withTimeout(std::move(whole), limit, what);
    } catch (const TimeoutError&) {
        timedOut = true;
        failure = QStringLiteral("Chiusura QS non completata: tempo di attesa scaduto.");
    } catch (const std::exception& error) {
        failure = QStringLiteral("Chiusura QS non riuscita: ") + zembra::errorText(error);
    }
    if (!*alive) {
        co_return;
    }
    if (failure) {
        // What is gone is gone (offline published, queue and chat stopped): say so with the reset
        // button instead of a chip that still claims to wait.
        if (_isMounted) {
            _errorText = failure;
            _closing = false;
            _sessionState = RemoteSessionState::failed;
            _busy = false;
            _refresh();
        }
        if (timedOut) {
            _exitWhenTeardownEnds(teardown);
        }
        co_return;
    }
    if (_isMobileQs()) {
        if (_isMounted && _options.onClosed) {
            _options.onClosed();
        }
        co_return;
    }
    if (_options.logonMode) {
        if (!_windowsQsLifecycle) {
            _windowsQsLifecycle = std::make_unique<WindowsQsLifecycle>();
        }
        try {
            co_await _windowsQsLifecycle->removeTemporaryService();
        } catch (const std::exception& error) {
            if (*alive && _isMounted) {
                _closing = false;
                _errorText = QStringLiteral("Rimozione del servizio temporaneo QS non riuscita: ") + zembra::errorText(error);
                _refresh();
            }
            co_return;
        }
        if (!*alive) {
            co_return;
        }
    }
    if (!_usesUserWorker()) {
        _options.platform.exitProcess(exitCodeAfterShutdown);
        co_return;
    }
    if (_options.onClosed) {
        _options.onClosed();
    }
}

// The backend asked for the shutdown: once the late teardown has ended, the process ends as asked.
QCoro::Task<void> HostScreenState::_exitWhenTeardownEnds(Completer<void> teardown)
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        co_await teardown;
    } catch (...) {
        co_return;
    }
    if (*alive && !_isMobileQs() && !_usesUserWorker()) {
        _options.platform.exitProcess(exitCodeAfterShutdown);
    }
}

// 11. The teardown.
Completer<void> HostScreenState::_disposeResources()
{
    if (_pendingTeardown) {
        return *_pendingTeardown;
    }
    Completer<void> teardown;
    _pendingTeardown = teardown;
    [](HostScreenState* state, std::shared_ptr<bool> alive, Completer<void> done) -> QCoro::Task<void> {
        try {
            co_await state->_disposeResourcesOnce();
            done.complete();
        } catch (...) {
            if (*alive) {
                state->_pendingTeardown.reset();
            }
            done.fail(std::current_exception());
        }
    }(this, _alive, teardown);
    return teardown;
}

QCoro::Task<void> HostScreenState::_bestEffortCleanup(QString label, std::function<QCoro::Task<void>()> step)
{
    try {
        QCoro::Task<void> running = step();
        const std::chrono::milliseconds limit = _options.platform.cleanupStepLimit;
        co_await withTimeout(std::move(running), limit, label);
    } catch (const TimeoutError&) {
        ZembraDiagnostics::log(QStringLiteral("qs-close"), label + QStringLiteral(" timed out; continuing shutdown"));
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("qs-close"), label + QStringLiteral(" failed: ") + zembra::errorText(error));
    }
}

QCoro::Task<void> HostScreenState::_disposeResourcesOnce()
{
    const std::shared_ptr<bool> alive = _alive;
    _stopQueueAssignmentWaiting();
    _sessionHeartbeatTimer.reset();
    const std::optional<QString> sessionId = _sessionId;
    const std::optional<QString> hostToken = _hostToken;
    DeviceChatChannel* chat = _deviceChat.get();
    RemoteControlHost* host = _remoteControlHost.get();
    CloudSignalingChannel* signaling = _signaling.get();
    std::optional<Completer<void>> pendingStart = _pendingSessionStart;

    std::vector<QCoro::Task<void>> phaseOne;
    if (chat) {
        phaseOne.push_back(_bestEffortCleanup(QStringLiteral("close device chat"), [chat] { return chat->close(); }));
    }
    phaseOne.push_back(_bestEffortCleanup(QStringLiteral("prepare host"), [host]() -> QCoro::Task<void> {
        if (host) {
            co_await host->prepareForWindowsRestart();
        }
    }));
    phaseOne.push_back(_bestEffortCleanup(QStringLiteral("publish offline"), [this] { return _publishOffline(); }));
    if (sessionId && hostToken) {
        phaseOne.push_back(_bestEffortCleanup(QStringLiteral("release session"), [this, sessionId, hostToken] {
            return _cloudApi.releaseSession(_sessionRole(), *sessionId, *hostToken);
        }));
    }
    for (QCoro::Task<void>& step : phaseOne) {
        co_await std::move(step);
    }
    if (!*alive) {
        co_return;
    }

    if (signaling) {
        Q_EMIT signalingEnding();
    }
    std::vector<QCoro::Task<void>> phaseTwo;
    phaseTwo.push_back(
        _bestEffortCleanup(QStringLiteral("dispose chat push"), [this] { return _chatPushRegistration.dispose(); }));
    phaseTwo.push_back(_bestEffortCleanup(QStringLiteral("dispose host"), [host, pendingStart]() -> QCoro::Task<void> {
        if (!host) {
            co_return;
        }
        if (pendingStart) {
            try {
                co_await *pendingStart;
            } catch (...) {
                // The start's failure is the reset's to report; disposing goes on.
            }
        }
        co_await host->dispose();
    }));
    phaseTwo.push_back(_bestEffortCleanup(QStringLiteral("dispose signaling"), [signaling]() -> QCoro::Task<void> {
        if (signaling) {
            co_await signaling->dispose();
        }
    }));
    phaseTwo.push_back(
        _bestEffortCleanup(QStringLiteral("disconnect local client"), [this] { return _linkClient.disconnect(); }));
    phaseTwo.push_back(_bestEffortCleanup(QStringLiteral("dispose native worker"), [this] {
        return _usesUserWorker() ? _nativeBootstrap.disposeUserWorker() : _nativeBootstrap.dispose();
    }));
    // Only a receiver that signed in to the tenant cloud has a session to end.
    if (_identity && FirebaseAuth::isInitialized()) {
        const QString uid = QStringLiteral("zembra-device-") + _identity->deviceId;
        if (const std::optional<FirebaseUser> user = FirebaseAuth::instance().currentUser(); user && user->uid == uid) {
            phaseTwo.push_back(_bestEffortCleanup(QStringLiteral("sign out device Cloud session"),
                                                  []() -> QCoro::Task<void> {
                                                      FirebaseAuth::instance().signOut();
                                                      co_return;
                                                  }));
        }
    }
    for (QCoro::Task<void>& step : phaseTwo) {
        co_await std::move(step);
    }
    if (!*alive) {
        co_return;
    }
    if (_deviceChat) {
        _deviceChat->dispose();
        DeviceChatChannel* disposed = _deviceChat.release();
        QTimer::singleShot(0, [disposed] { delete disposed; });
        _refresh();
    }
}

QCoro::Task<void> HostScreenState::_publishOffline()
{
    if (_skipOffline) {
        co_return;
    }
    if (_heartbeatInFlight) {
        [](Completer<void> beat) -> QCoro::Task<void> {
            try {
                co_await beat;
            } catch (const std::exception& error) {
                ZembraDiagnostics::log(QStringLiteral("qs-close"),
                                       QStringLiteral("In-flight heartbeat did not finish during close: ") +
                                           zembra::errorText(error));
            }
        }(*_heartbeatInFlight);
    }
    QCoro::Task<void> notice = [](HostScreenState* state) -> QCoro::Task<void> {
        if (state->_identity) {
            const DeviceIdentity identity = *state->_identity;
            if (state->_isMobileQs()) {
                co_await state->_deviceApiInstance().mobileGoOffline(identity);
            } else {
                co_await state->_deviceApiInstance().goOffline(identity);
            }
        } else if (state->_usesUserWorker()) {
            const QString tenantId = *state->_options.tenantId;
            co_await state->_options.masterApi->receiveGoOffline(tenantId);
        }
    }(this);
    const std::chrono::milliseconds limit = _options.platform.cleanupStepLimit;
    const QString what = QStringLiteral("offline notice");
    co_await withTimeout(std::move(notice), limit, what);
}

}  // namespace zembra
