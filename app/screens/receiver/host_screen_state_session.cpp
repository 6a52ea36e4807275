// A session on the receiver: its start, its reactions, its heartbeat and the reset after it.

#include "app/screens/receiver/host_screen_state.h"

#include "app/screens/receiver/host_screen_state_support.h"
#include "app/screens/receiver/receiver_window.h"
#include "app/services/diagnostics/zembra_diagnostics.h"

namespace zembra {

using namespace host_screen_state_support;

// 6. Starting a session.
bool HostScreenState::_sessionIsCurrent(const QString& sessionId) const
{
    return _isMounted && _sessionId == sessionId && !_resetting && !_closing;
}

QCoro::Task<void> HostScreenState::_startHostSession(QString hostToken, QString sessionId)
{
    if (!_isMounted || _sessionId != sessionId) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _online = false;
    _sessionState = RemoteSessionState::connecting;
    _hostStats.reset();
    _fileTransferProgress.reset();
    _refresh();
    _startSessionHeartbeat();

    _signaling = std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
        .api = &_cloudApi,
        .onError = [this, alive, sessionId](std::exception_ptr error) {
            if (*alive) {
                _handleSignalingError(sessionId, error);
            }
        },
        .role = _sessionRole(),
        .sessionId = sessionId,
        .token = hostToken,
        .showChatNotification = _options.platform.showChatNotification,
    });
    QTimer::singleShot(0, this, [this] { _tryOpenPendingChatNotification(); });

    _remoteControlHost = std::make_unique<RemoteControlHost>(RemoteControlHost::Options{
        .allowElevatedLaunch = _usesMacScreenCapture() ? false : _elevatedLaunchGranted,
        .allowRemotePowerShell = _usesMacScreenCapture() ? false : _remotePowerShellGranted,
        .automaticMacRemoteInput = _usesMacScreenCapture(),
        .linkClient = &_linkClient,
        .onFileTransferProgress = [this, alive](const FileTransferProgress& progress) {
            if (*alive) {
                _handleFileTransferProgress(progress);
            }
        },
        .onFileTransferRequested = [this, alive, sessionId] {
            if (*alive && _sessionIsCurrent(sessionId)) {
                _sendFileToViewer();
            }
        },
        .onIncomingFile = [this, alive](const FileTransferOffer& offer) {
            return *alive ? _prepareIncomingFile(offer) : refuseFile();
        },
        .partFiles = &_partFiles,
        .onMacRemoteInputChanged = [this, alive, sessionId](bool enabled) {
            if (*alive) {
                _handleMacRemoteInput(sessionId, enabled);
            }
        },
        .onReverseFrame = [this, alive](const std::optional<RemoteFrame>& frame) {
            if (*alive) {
                _handleReverseFrame(frame);
            }
        },
        .onReverseInputPermission = [this, alive, sessionId](bool allowed) {
            ZembraDiagnostics::log(QStringLiteral("reverse-qs-ui"), QStringLiteral("input permission UI state allowed=") +
                                                                        (allowed ? QStringLiteral("true")
                                                                                 : QStringLiteral("false")));
            if (*alive && _sessionIsCurrent(sessionId)) {
                _reverseInputAllowed = allowed;
                ++_reverseViewerRevision;
                _refresh();
            }
        },
        .onReverseMediaStream = [this, alive](std::shared_ptr<RtcMediaStream> stream) {
            if (*alive) {
                _handleReverseMediaStream(std::move(stream));
            }
        },
        .onState = [this, alive, sessionId](RemoteSessionState state) {
            if (*alive) {
                _handleSessionState(sessionId, state);
            }
        },
        .onStats = [this, alive, sessionId](const HostStats& stats) {
            if (*alive && _sessionIsCurrent(sessionId)) {
                _hostStats = stats;
                _refresh();
            }
        },
        .signaling = _signaling.get(),
        .turnIceServersLoader = [this, sessionId, hostToken]() -> QCoro::Task<std::optional<std::vector<Json>>> {
            co_return co_await _cloudApi.sessionTurnIceServers(_sessionRole(), sessionId, hostToken);
        },
        .useMacScreenCapture = _usesMacScreenCapture(),
        .nativeChannel = _options.platform.nativeChannel,
        .minimizeWindow = [this] { return _window().minimize(); },
    });

    Completer<void> started;
    _pendingSessionStart = started;
    runInto(_remoteControlHost->start(), started);
    std::exception_ptr failure;
    try {
        co_await started;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    if (_pendingSessionStart && _pendingSessionStart->isCompleted()) {
        _pendingSessionStart.reset();
    }
    if (failure && _sessionIsCurrent(sessionId)) {
        const QString text = zembra::errorText(failure);
        _errorText = text;
        _sessionState = RemoteSessionState::failed;
        _refresh();
        co_await _resetAndGoOnline();
        if (*alive && _isMounted) {
            _errorText = QStringLiteral("Condivisione schermo non avviata: ") + text;
            _refresh();
        }
    }
}

// 7. Reacting to the session.
void HostScreenState::_handleSessionState(const QString& sessionId, RemoteSessionState state)
{
    if (!_sessionIsCurrent(sessionId)) {
        return;
    }
    const bool ended = state == RemoteSessionState::failed || state == RemoteSessionState::closed;
    const bool minimize = state == RemoteSessionState::connected && _sessionState != RemoteSessionState::connected;
    _sessionState = state;
    if (state == RemoteSessionState::connected) {
        _errorText.reset();
    } else {
        _macRemoteInputEnabled = false;
    }
    _refresh();
    if (minimize) {
        _minimizeConnectedReceiver();
    }
    if (ended) {
        _resetAndGoOnline();
    }
}

void HostScreenState::_handleMacRemoteInput(const QString& sessionId, bool enabled)
{
    if (!_sessionIsCurrent(sessionId)) {
        return;
    }
    _macRemoteInputEnabled = enabled;
    if (_usesMacScreenCapture()) {
        if (enabled && _errorText && _errorText->startsWith(QStringLiteral("Controllo remoto non disponibile:"))) {
            _errorText.reset();
        } else if (!enabled && _sessionState == RemoteSessionState::connected) {
            _errorText = remoteInputUnavailable;
        }
    }
    _refresh();
}

void HostScreenState::_handleSignalingError(const QString& sessionId, std::exception_ptr error)
{
    if (!_sessionIsCurrent(sessionId)) {
        return;
    }
    _errorText = zembra::errorText(error);
    _refresh();
    if (isSessionRefusal(error)) {
        _resetAndGoOnline();
    }
}

// 8. The session heartbeat.
void HostScreenState::_startSessionHeartbeat()
{
    _sessionHeartbeatTimer = std::make_unique<QTimer>();
    _sessionHeartbeatTimer->setInterval(_options.platform.sessionHeartbeatInterval);
    connect(_sessionHeartbeatTimer.get(), &QTimer::timeout, this, [this] { _sessionHeartbeatTick(); });
    _sessionHeartbeatTimer->start();
}

QCoro::Task<void> HostScreenState::_sessionHeartbeatTick()
{
    if (!_hostId) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const QString hostId = *_hostId;
    std::exception_ptr failure;
    try {
        co_await _sendHostHeartbeat(hostId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || !failure || !_isMounted || _closing) {
        co_return;
    }
    _errorText = QStringLiteral("Aggiornamento presenza non riuscito: ") + zembra::errorText(failure);
    _refresh();
    if (isDeviceRefusal(failure) || isSessionRefusal(failure)) {
        _resetAndGoOnline();
    }
}

// 9. Ending a session and going online again.
QCoro::Task<void> HostScreenState::resetAndGoOnline()
{
    co_await _resetAndGoOnline();
}

QCoro::Task<void> HostScreenState::_resetAndGoOnline()
{
    if (_busy || _resetting || _closing) {
        co_return;
    }
    _resetting = true;
    _stopQueueAssignmentWaiting();
    _sessionHeartbeatTimer.reset();
    const std::shared_ptr<bool> alive = _alive;
    const std::uint64_t serial = ++_resetSerial;
    _busy = true;
    _refresh();
    try {
        co_await _resetSteps();
    } catch (const std::exception& error) {
        if (!*alive || _resetSerial != serial) {
            co_return;
        }
        if (_isMounted) {
            _busy = false;
            _errorText = zembra::errorText(error);
            _refresh();
        }
        _resetting = false;
    }
}

QCoro::Task<void> HostScreenState::_resetSteps()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::uint64_t serial = _resetSerial;
    // A shutdown that began meanwhile owns what is left; the reset leaves it alone.
    const auto stopped = [&] { return !*alive || _closing || _resetSerial != serial; };
    if (_deviceRefused && _hasDeviceRegistration()) {
        co_await _deviceApiInstance().clearIdentity();
        if (stopped()) {
            co_return;
        }
        _deviceRefused = false;
        _identity.reset();
        _hostId.reset();
        if (_isMobileQs()) {
            co_await awaitCompleter(_disposeResources());
            if (*alive && _options.onClosed) {
                _options.onClosed();
            }
            co_return;
        }
    }
    _releasedSessionId = _sessionId;
    _assignedSessionHint.reset();
    if (_sessionId && _hostToken) {
        try {
            const QString role = _sessionRole();
            const QString sessionId = *_sessionId;
            const QString token = *_hostToken;
            co_await _cloudApi.releaseSession(role, sessionId, token);
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("qs-session"),
                                   QStringLiteral("Session release during return online failed: ") + zembra::errorText(error));
        }
        if (stopped()) {
            co_return;
        }
    }
    if (_pendingSessionStart) {
        try {
            co_await *_pendingSessionStart;
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("qs-session"),
                                   QStringLiteral("Session startup ended during return online: ") + zembra::errorText(error));
        }
        if (stopped()) {
            co_return;
        }
    }
    if (_remoteControlHost) {
        co_await _remoteControlHost->dispose();
        if (stopped()) {
            co_return;
        }
    }
    if (_signaling) {
        Q_EMIT signalingEnding();
        co_await _signaling->dispose();
        if (stopped()) {
            co_return;
        }
    }
    co_await _linkClient.disconnect();
    if (stopped()) {
        co_return;
    }
    _remoteControlHost.reset();
    _signaling.reset();
    _sessionId.reset();
    if (!_isMounted) {
        co_return;
    }
    _busy = false;
    _sessionState = RemoteSessionState::idle;
    _online = false;
    _errorText.reset();
    _hostStats.reset();
    _refresh();
    _resetting = false;
    if (_usesAutomaticMacInput()) {
        co_await _restoreWindow();
        if (stopped()) {
            co_return;
        }
    }
    co_await _goOnline();
}

QCoro::Task<void> HostScreenState::_restoreWindow()
{
    ReceiverWindow& window = _window();
    co_await window.restore();
    co_await window.show();
    co_await window.focus();
}

}  // namespace zembra
