// The receiver's presence: identity, going online, heartbeats, the queue wait and the device chat.

#include "app/screens/receiver/host_screen_state.h"

#include "app/screens/receiver/host_screen_state_support.h"
#include "app/services/diagnostics/zembra_diagnostics.h"

namespace zembra {

using namespace host_screen_state_support;

// 1. Identity at start.
QCoro::Task<void> HostScreenState::_initHostIdentity()
{
    const std::shared_ptr<bool> alive = _alive;
    if (_options.logonMode) {
        const QString hostId = _options.platform.environment("ZEMBRA_QS_LOGON_HOST_ID");
        const QString deviceId = _options.platform.environment("ZEMBRA_QS_LOGON_DEVICE_ID");
        const QString deviceToken = _options.platform.environment("ZEMBRA_QS_LOGON_DEVICE_TOKEN");
        const QString displayName = _options.platform.environment("ZEMBRA_QS_LOGON_DISPLAY_NAME");
        const bool valid = !hostId.isEmpty() && !displayName.isEmpty() && deviceId.isEmpty() == deviceToken.isEmpty();
        if (!valid) {
            if (_isMounted) {
                _sessionState = RemoteSessionState::failed;
                _errorText = QStringLiteral("Identità temporanea RizorEdizezo non valida.");
                _refresh();
            }
            co_return;
        }
        _hostId = hostId;
        _displayName = displayName;
        _displayNameController = displayName;
        if (!deviceId.isEmpty()) {
            _identity = DeviceIdentity{deviceId, deviceToken};
        }
        _refresh();
        _goOnline();
        co_return;
    }
    if (_options.mobileAssociation) {
        _identity = _options.mobileAssociation->identity;
        _hostId = _options.mobileAssociation->identity.deviceId;
        _displayName = _options.mobileAssociation->displayName;
        _displayNameController = _displayName;
        _allowRemotePowerShell = false;
        _allowElevatedLaunch = false;
        _refresh();
        co_return;
    }
    const std::optional<DeviceIdentity> identity = co_await _deviceApiInstance().readIdentity();
    if (!*alive) {
        co_return;
    }
    if (identity) {
        try {
            co_await _deviceApiInstance().syncDeploymentPackage(*identity);
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("device-package"),
                                   QStringLiteral("could not sync existing device with deployment package: ") +
                                       zembra::errorText(error));
        }
        if (!*alive) {
            co_return;
        }
    }
    if (!_isMounted) {
        co_return;
    }
    const QString name = identity ? _genericDisplayName(identity->deviceId)
                                  : QStringLiteral("PC ") + QString::number(QDateTime::currentMSecsSinceEpoch(), 36).mid(5);
    _identity = identity;
    _hostId = identity ? std::optional<QString>(identity->deviceId) : std::nullopt;
    _displayName = name;
    _displayNameController = name;
    _allowRemotePowerShell = false;
    _allowElevatedLaunch = false;
    _refresh();
    if (_isMounted) {
        _goOnline();
    }
}

// Shorter ids are taken whole.
QString HostScreenState::_genericDisplayName(const QString& deviceId)
{
    return QStringLiteral("Utente ") + deviceId.right(4);
}

QCoro::Task<void> HostScreenState::goOnline()
{
    try {
        co_await _goOnline();
    } catch (...) {
        // Shown on the screen by going online itself.
    }
}

// 2. Going online.
QCoro::Task<void> HostScreenState::_goOnline()
{
    if (_goingOnline || _online || _sessionId) {
        co_return;
    }
    _goingOnline = true;
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await _goOnlineOnce();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    _goingOnline = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void HostScreenState::_showGoOnlineFailure(const QString& text)
{
    if (!_isMounted) {
        return;
    }
    _busy = false;
    _startingNativeService = false;
    _sessionState = RemoteSessionState::failed;
    _errorText = text;
    _refresh();
}

QCoro::Task<void> HostScreenState::_goOnlineOnce()
{
    if (_isMobileQs() && (_closing || !_isMounted)) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    try {
        if (!_identity) {
            std::optional<DeviceIdentity> stored = co_await _deviceApiInstance().readIdentity();
            if (!*alive) {
                co_return;
            }
            if (!stored) {
                if (_isMobileQs()) {
                    throw StateError(QStringLiteral("Abbinamento mobile non disponibile. Richiedi un nuovo invito."));
                }
                const QString name = _displayName;
                stored = co_await _deviceApiInstance().enroll(name);
                if (!*alive) {
                    co_return;
                }
            }
            _identity = stored;
        }
        _hostId = _identity->deviceId;
        if (_isMounted) {
            _startDeviceChat(*_hostId);
        }
    } catch (const std::exception& error) {
        _showGoOnlineFailure(zembra::errorText(error));
        co_return;
    }
    if (!_hostId || _hostId->isEmpty()) {
        _showGoOnlineFailure(StateError(QStringLiteral("Identificativo del dispositivo non disponibile.")).text());
        co_return;
    }
    if (_isMounted) {
        _busy = true;
        _startingNativeService = true;
        _errorText.reset();
        _infoText.reset();
        _refresh();
    }
    try {
        NativeBootstrapResult bootstrap;
        if (_usesMacScreenCapture()) {
            bootstrap = {.ok = true, .message = QStringLiteral("macOS: autorizza Registrazione schermo per condividere.")};
        } else {
            bootstrap = _usesUserWorker() ? co_await _nativeBootstrap.ensureUserWorkerReady()
                                          : co_await _nativeBootstrap.ensureReady();
            if (!*alive) {
                co_return;
            }
        }
        if (!bootstrap.ok) {
            if (_isMounted) {
                _busy = false;
                _startingNativeService = false;
                _sessionState = RemoteSessionState::failed;
                _errorText = bootstrap.message;
                _infoText = bootstrap.detail;
                _refresh();
            }
            co_return;
        }
        std::optional<LinkServiceStatus> status;
        if (!_usesMacScreenCapture() && !_isMobileQs()) {
            status = co_await _linkClient.getStatus();
            if (!*alive) {
                co_return;
            }
        }
        const bool powerShell = status && _allowRemotePowerShell && status->elevated;
        const bool elevatedLaunch = status && _allowElevatedLaunch && status->elevated;
        QString info = bootstrap.message;
        if (status) {
            info += QStringLiteral(" · ") +
                    (status->elevated ? QStringLiteral("Eseguito come amministratore.")
                                      : QStringLiteral("NON amministratore: riavvia il QS e approva la richiesta UAC per "
                                                       "controllare finestre elevate."));
            if (powerShell) {
                info += QStringLiteral(" PowerShell remoto autorizzato per questa sessione.");
            }
            if (elevatedLaunch) {
                info += QStringLiteral(" Avvio EXE amministrativi autorizzato.");
            }
        }
        if (!_isMounted || _closing) {
            co_return;
        }
        _stopQueueAssignmentWaiting();
        const QString hostId = *_hostId;
        const HostHeartbeatResponse reply = co_await _sendHostHeartbeat(hostId);
        if (!*alive) {
            co_return;
        }
        if (_usesUserWorker() && _isMounted) {
            _startDeviceChat(reply.hostId);
        }
        // A shutdown that did not complete has shown its failure; the receiver stays off the queue.
        if (!_isMounted || _closing || reply.shutdownRequested) {
            co_return;
        }
        _remotePowerShellGranted = powerShell;
        _elevatedLaunchGranted = elevatedLaunch;
        _hostToken = reply.hostToken;
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        const qint64 sinceEpoch = now.time_since_epoch().count();
        _onlineSince = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
        _onlineSinceMicrosecond = int(sinceEpoch % 1000);
        _online = true;
        _busy = false;
        _startingNativeService = false;
        _sessionState = RemoteSessionState::connecting;
        _infoText = info;
        _refresh();
        _waitForOperatorAndConnect(reply);
    } catch (const std::exception& error) {
        if (*alive) {
            _showGoOnlineFailure(zembra::errorText(error));
        }
    }
}

// 3. One heartbeat at a time.
QCoro::Task<HostHeartbeatResponse> HostScreenState::_sendHostHeartbeat(QString hostId)
{
    const std::shared_ptr<bool> alive = _alive;
    while (_heartbeatInFlight) {
        Completer<void> earlier = *_heartbeatInFlight;
        try {
            co_await earlier;
        } catch (...) {
        }
        if (!*alive) {
            throw StateError(closedText);
        }
    }
    if (_closing || !_isMounted) {
        throw StateError(closedText);
    }
    Completer<void> mine;
    _heartbeatInFlight = mine;
    const std::uint64_t serial = ++_heartbeatSerial;
    const auto forget = [this, alive, serial] {
        if (*alive && _heartbeatInFlight && _heartbeatSerial == serial) {
            _heartbeatInFlight.reset();
        }
    };
    try {
        HostHeartbeatResponse reply = co_await _sendModeHeartbeat();
        if (!*alive) {
            throw StateError(closedText);
        }
        _deviceRefused = false;
        if (reply.shutdownRequested) {
            co_await _shutdownAfterQueueRemoval();
            if (!*alive) {
                throw StateError(closedText);
            }
        }
        if (!_closing && _isMounted) {
            _applyHeartbeat(reply);
        }
        forget();
        mine.complete();
        co_return reply;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (*alive) {
            if (isDeviceRefusal(failure)) {
                _deviceRefused = true;
            }
            if (_deviceChat) {
                _deviceChat->acceptHeartbeat(QString(), 0, false);
            }
            forget();
        }
        mine.fail(failure);
        std::rethrow_exception(failure);
    }
}

// The host id is what the plain presence heartbeat of a receiver without a device client would
// name; this receiver always has one, so the device heartbeat speaks for it.
QCoro::Task<HostHeartbeatResponse> HostScreenState::_sendModeHeartbeat()
{
    if (_usesUserWorker()) {
        ZembraMasterApi::ReceiveHeartbeatRequest request{
            .chatHeartbeat = _deviceChat != nullptr,
            .displayName = _displayName,
            .requestAssignmentAuth = false,
            .tenantId = *_options.tenantId,
        };
        const MasterReceiveHeartbeat beat = co_await _options.masterApi->receiveHeartbeat(std::move(request));
        HostHeartbeatResponse reply;
        reply.hostId = beat.deviceId;
        reply.hostToken = beat.hostToken;
        if (beat.assignedSessionId && !beat.assignedSessionId->isEmpty()) {
            reply.assignedSessionId = beat.assignedSessionId;
        }
        reply.displayName = beat.displayName;
        reply.tenantId = *_options.tenantId;
        reply.tenantName = _options.tenantName.value_or(QString());
        reply.cloudAccessEnabled = _options.cloudAccessEnabled;
        reply.shutdownRequested = beat.shutdownRequested;
        reply.chatHeartbeatSupported = beat.chatHeartbeatSupported;
        reply.chatGeneration = beat.chatGeneration;
        reply.chatLastOperatorSeq = beat.chatLastOperatorSeq;
        co_return reply;
    }
    if (!_identity) {
        throw StateError(QStringLiteral("Identità del dispositivo non disponibile."));
    }
    ZembraDeviceApi::HeartbeatRequest request{
        .chatHeartbeat = _deviceChat != nullptr,
        .displayName = _displayName,
        .identity = *_identity,
        .requestAssignmentAuth = false,
    };
    const DeviceHeartbeat beat = co_await _deviceApiInstance().heartbeat(std::move(request));
    co_return fromDeviceHeartbeat(beat);
}

void HostScreenState::_applyHeartbeat(const HostHeartbeatResponse& reply)
{
    if (_deviceChat) {
        _deviceChat->acceptHeartbeat(reply.chatGeneration, reply.chatLastOperatorSeq, reply.chatHeartbeatSupported);
    }
    // The page shows the cloud access and the tenant (the files view and its title).
    bool shownChanged = reply.cloudAccessEnabled != _cloudAccessEnabled;
    _cloudAccessEnabled = reply.cloudAccessEnabled;
    if (!reply.tenantId.isEmpty()) {
        shownChanged = shownChanged || _tenantId != reply.tenantId;
        _tenantId = reply.tenantId;
    }
    if (!reply.tenantName.isEmpty()) {
        const std::optional<QString> previous = _tenantName;
        _tenantName = reply.tenantName;
        if (previous != _tenantName) {
            shownChanged = true;
            _updateMacReceiverTitle(reply.tenantName);
        }
    }
    if (!_sessionId) {
        _hostToken = reply.hostToken;
    } else if (reply.assignedSessionId == _sessionId && !reply.hostToken.isEmpty()) {
        _hostToken = reply.hostToken;
    }
    if (_usesUserWorker()) {
        _hostId = reply.hostId;
    }
    if (!reply.displayName.isEmpty() && reply.displayName != _displayName) {
        _displayName = reply.displayName;
        _displayNameController = reply.displayName;
        shownChanged = true;
    }
    if (shownChanged) {
        _refresh();
    }
}

// 4. Waiting in the queue.
void HostScreenState::_waitForOperatorAndConnect(const HostHeartbeatResponse& firstReply)
{
    if (!_online || !_hostId || _hostId->isEmpty()) {
        return;
    }
    const QString hostId = *_hostId;
    const std::shared_ptr<bool> alive = _alive;
    _queueWaiter = std::make_unique<QueueAssignmentWaiter>(QueueAssignmentWaiter::Options{
        .heartbeat = [this, hostId] { return _sendHostHeartbeat(hostId); },
        .onAssigned = [this, alive](QueueAssignment assignment) -> QCoro::Task<void> {
            if (!*alive || !_isMounted || !_online || _closing || _remoteControlHost || _sessionId) {
                co_return;
            }
            _online = false;
            _sessionId = assignment.sessionId;
            _hostToken = assignment.hostToken;
            _stopQueueAssignmentWaiting();
            co_await _startHostSession(assignment.hostToken, assignment.sessionId);
        },
        .onError = [this, alive](std::exception_ptr error) {
            if (*alive) {
                _handleQueueError(error);
            }
        },
        .interval = _options.platform.queueInterval,
        .startTimer = _options.platform.startTimer,
    });
    _queueWaiter->start(firstReply);
    if (_queueWaiter && _assignedSessionHint) {
        _queueWaiter->hint(*_assignedSessionHint);
    }
}

void HostScreenState::_handleQueueError(std::exception_ptr error)
{
    if (!_isMounted || _closing) {
        return;
    }
    if (_isMobileQs() && isDeviceRefusal(error)) {
        [](HostScreenState* state, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
            try {
                co_await state->_deviceApiInstance().clearIdentity();
            } catch (const std::exception& failure) {
                ZembraDiagnostics::log(QStringLiteral("qs-session"), failure);
            }
            if (*alive) {
                co_await state->_shutdownAfterQueueRemoval(true);
            }
        }(this, _alive);
        return;
    }
    _errorText = zembra::errorText(error);
    _refresh();
    // Credentials the backend no longer accepts never come back by polling: start again, enrolling
    // anew when the device itself was refused.
    if (isSessionRefusal(error) || isDeviceRefusal(error)) {
        _resetAndGoOnline();
    }
}

void HostScreenState::_stopQueueAssignmentWaiting()
{
    if (_queueWaiter) {
        _queueWaiter->close();
        // The waiter may be the caller (its hand-over runs in it); it goes on the next turn.
        QueueAssignmentWaiter* waiter = _queueWaiter.release();
        QTimer::singleShot(0, [waiter] { delete waiter; });
    }
}

// 5. The device chat.
void HostScreenState::_startDeviceChat(const QString& deviceId)
{
    if (_deviceChat && _deviceChat->deviceId() == deviceId) {
        return;
    }
    if (!(_identity || _usesUserWorker())) {
        return;
    }
    if (_deviceChat) {
        // Re-enrolled: the old device's conversation is gone with it.
        _deviceChat->dispose();
        DeviceChatChannel* old = _deviceChat.release();
        QTimer::singleShot(0, [old] { delete old; });
    }
    const std::shared_ptr<bool> alive = _alive;
    _deviceChat = std::make_unique<DeviceChatChannel>(DeviceChatChannel::Options{
        .deviceId = deviceId,
        .onIncoming =
            [this, alive] {
                if (*alive && _isMounted && _options.view.showNewChatMessageNotice) {
                    _options.view.showNewChatMessageNotice();
                }
            },
        .request = [this, deviceId](QString action, std::optional<QString> generation, std::optional<QString> text) {
            return _deviceChatRequest(deviceId, std::move(action), std::move(generation), std::move(text));
        },
        .role = DeviceChatChannel::deviceRole,
        .onGenerationChanged = [this, alive](const QString& generation) {
            if (*alive) {
                _chatPushRegistration.onChatGenerationChanged(generation);
            }
        },
        .showChatNotification = _options.platform.showChatNotification,
    });
    _refresh();
    _startChatThenOpenPending(_deviceChat.get());
}

QCoro::Task<void> HostScreenState::_startChatThenOpenPending(DeviceChatChannel* chat)
{
    QPointer<DeviceChatChannel> guard(chat);
    const std::shared_ptr<bool> alive = _alive;
    co_await chat->start();
    if (*alive && guard && !guard->isDisposed()) {
        co_await _tryOpenPendingChatNotification();
    }
}

QCoro::Task<Json> HostScreenState::_deviceChatRequest(QString deviceId, QString action,
                                                      std::optional<QString> generation, std::optional<QString> text)
{
    const std::shared_ptr<bool> alive = _alive;
    Json reply;
    if (_identity && !_usesUserWorker()) {
        ZembraDeviceApi::DeviceChatRequest request{
            .action = action, .generation = generation, .identity = *_identity, .text = text};
        reply = co_await _deviceApiInstance().deviceChat(std::move(request));
    } else {
        ZembraMasterApi::DeviceChatRequest request{.action = action,
                                                   .deviceId = deviceId,
                                                   .generation = generation,
                                                   .tenantId = _options.tenantId.value_or(QString()),
                                                   .text = text,
                                                   .asReceiver = true};
        reply = co_await _options.masterApi->deviceChat(std::move(request));
    }
    if (*alive && action == QLatin1String("list")) {
        _readSessionHint(reply);
    }
    co_return reply;
}

void HostScreenState::_readSessionHint(const Json& reply)
{
    if (!_isMounted || _closing || _sessionId) {
        return;
    }
    const Json* hint = json::member(reply, "assignedSessionId");
    if (!hint) {
        _assignedSessionHint.reset();
        return;
    }
    if (!hint->is_string() || hint->get<std::string>().empty()) {
        ZembraDiagnostics::log(QStringLiteral("queue-assignment"),
                               QStringLiteral("Invalid session hint in receiver chat response."));
        return;
    }
    const QString sessionId = QString::fromStdString(hint->get<std::string>());
    if (sessionId == _releasedSessionId) {
        return;
    }
    _assignedSessionHint = sessionId;
    if (_online && _queueWaiter) {
        _queueWaiter->hint(sessionId);
    }
}

}  // namespace zembra
