/*
 * Drives the receiver from start-up to shutdown: it finds or enrols a device identity, goes
 * online, polls with heartbeats, starts a remote-control session when one is assigned and returns
 * to the queue when it ends. The flows are coroutines that copy the shared _alive flag and test it
 * after waits, because the object can be deleted meanwhile. _goingOnline, _busy, _resetting and
 * _closing keep those flows from overlapping. Listeners hear of changes through changed(), which
 * _refresh() emits between initState() and dispose(). Call initState() first, and dispose() for
 * the asynchronous teardown before deleting the object.
 */
#include "app/screens/host_screen_state.h"

#include "app/screens/receiver_window.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/qt_keychain_store.h"

#include <QCoreApplication>

namespace zembra {

namespace {

const QString deviceNotActive = QStringLiteral("device_not_active");

// A session's credentials that the backend no longer accepts.
bool isSessionRefusal(const std::exception_ptr& error)
{
    // An error that is not an HTTP one yields no value and counts as no refusal, so a lost
    // connection does not end a session through this test.
    const std::optional<HttpError> http = httpErrorOf(error);
    return http && (http->status() == 401 || http->status() == 410);
}

// The backend no longer knows the device.
bool isDeviceRefusal(const std::exception_ptr& error)
{
    const std::optional<HttpError> http = httpErrorOf(error);
    // Matches the error code and ignores the status, so one error can be both a device refusal and
    // a session refusal.
    return http && http->code() == deviceNotActive;
}

// Wraps a completer as a task, the form withTimeout() takes. Copies of a completer share one
// outcome, so ending this wait leaves the work behind it running.
QCoro::Task<void> awaitCompleter(Completer<void> completer)
{
    co_await completer;
}

// Runs `task` into `completer`, so that any number of callers can wait for one run.
QCoro::Task<void> runInto(QCoro::Task<void> task, Completer<void> completer)
{
    try {
        // Either outcome ends up in the completer and nothing is rethrown, so the caller can drop
        // this task and wait on the completer instead.
        co_await std::move(task);
        completer.complete();
    } catch (...) {
        completer.fail(std::current_exception());
    }
}

HostHeartbeatResponse fromDeviceHeartbeat(const DeviceHeartbeat& beat)
{
    HostHeartbeatResponse reply;
    reply.hostId = beat.deviceId;
    // A missing token becomes an empty string, which _applyHeartbeat() will not store during a
    // session.
    reply.hostToken = beat.sessionToken.value_or(QString());
    // An empty session id is treated like a missing one, so later code has a single form of
    // "nothing assigned".
    if (beat.assignedSessionId && !beat.assignedSessionId->isEmpty()) {
        reply.assignedSessionId = beat.assignedSessionId;
    }
    reply.displayName = beat.displayName;
    reply.tenantId = beat.tenantId;
    reply.tenantName = beat.tenantName;
    reply.cloudAccessEnabled = beat.cloudAccessEnabled;
    reply.shutdownRequested = beat.shutdownRequested;
    reply.chatHeartbeatSupported = beat.chatHeartbeatSupported;
    reply.chatGeneration = beat.chatGeneration;
    reply.chatLastOperatorSeq = beat.chatLastOperatorSeq;
    return reply;
}

// Gives the incoming-file callback a finished refusal to return once the state object is gone.
QCoro::Task<std::optional<QString>> refuseFile()
{
    co_return std::nullopt;
}

const QString closedText = QStringLiteral("Richiesta di assistenza terminata.");
// _handleMacRemoteInput() recognises this message by its opening words up to the colon. Change the
// text and that test together.
const QString remoteInputUnavailable = QStringLiteral(
    "Controllo remoto non disponibile: abilita Zembra in Privacy e sicurezza → Accessibilità, poi torna al QS.");

}  // namespace

// _cloudApi is built from _options, and members are initialised in declaration order, so _options
// has to stay declared before it.
HostScreenState::HostScreenState(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _cloudApi(ZembraCloudApiOptions{.baseUrl = _options.platform.apiBaseUrl})
{
    if (!_options.platform.environment) {
        _options.platform.environment = [](const char* name) { return qEnvironmentVariable(name); };
    }
    if (!_options.platform.exitProcess) {
        _options.platform.exitProcess = [](int code) {
            // The log is flushed first, since the call after it asks the event loop to stop.
            ZembraDiagnostics::flush();
            QCoreApplication::exit(code);
        };
    }
}

// Tells suspended coroutines and stored callbacks that hold the flag that the object is gone.
// Nothing can be awaited here, so the network and session teardown belongs to dispose().
HostScreenState::~HostScreenState()
{
    *_alive = false;
    if (_deviceChat) {
        _deviceChat->dispose();
    }
}

// An injected API takes precedence. Otherwise one is created on first use and kept, so later calls
// share its credential store.
ZembraDeviceApi& HostScreenState::_deviceApiInstance()
{
    if (_options.deviceApi) {
        return *_options.deviceApi;
    }
    if (!_ownDeviceApi) {
        std::unique_ptr<KeychainStore> keychain =
            _options.platform.keychain ? _options.platform.keychain() : std::make_unique<QtKeychainStore>();
        _ownDeviceApi = std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = SecureDeviceCredentialStore(std::move(keychain)),
            .profile = QString(),
            .packageId = _options.platform.packageId,
            .packageToken = _options.platform.packageToken,
            .baseUrl = _options.platform.apiBaseUrl,
        });
    }
    return *_ownDeviceApi;
}

// Follows the same pattern as the device API: the injected window is borrowed, while the fallback
// is created once and owned here.
ReceiverWindow& HostScreenState::_window()
{
    if (_options.platform.window) {
        return *_options.platform.window;
    }
    if (!_ownWindow) {
        _ownWindow = std::make_unique<WindowManagerReceiverWindow>();
    }
    return *_ownWindow;
}

// Silences updates before initState() and after dispose(), so late callbacks can call it without
// checking for themselves.
void HostScreenState::_refresh()
{
    if (_isMounted) {
        Q_EMIT changed();
    }
}

void HostScreenState::initState()
{
    // Comes first because the refreshes and the start-up work below do nothing, or give up, while
    // this is false.
    _isMounted = true;
    // What a run that was killed mid-transfer left in the folders the person chose.
    _partFiles.sweep();
    // The notification service is a singleton and can outlive this object, so its handler holds a
    // guarded pointer. dispose() also removes the handler.
    QPointer<HostScreenState> self(this);
    ZembraWindowsNotifications::instance().setChatHandler([self](const QString& payload) {
        if (self) {
            self->openChatFromNotification(payload);
        }
    });
    if (_usesMacScreenCapture()) {
        _window().setListener(this);
        // After the first frame: the page is on screen before the native prompts appear.
        QTimer::singleShot(0, this, [this] {
            // dispose() may have run between posting this call and its turn.
            if (_isMounted) {
                _checkMacPermissions(true);
            }
        });
    }
    // The lambda captures nothing and receives the pointer as a parameter. Parameters move into
    // the coroutine frame, while captures would vanish with this temporary lambda at the first
    // suspension.
    [](QPointer<HostScreenState> state) -> QCoro::Task<void> {
        try {
            co_await state->_initHostIdentity();
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("host-startup"),
                                   QStringLiteral("identity initialization failed: ") + zembra::errorText(error));
            // Identity set-up can fail after the page was closed or deleted; the log entry is
            // written either way, the message only while there is a page to show it.
            if (state && state->_isMounted) {
                state->_sessionState = RemoteSessionState::failed;
                state->_errorText = QStringLiteral("Avvio del client non riuscito: ") + zembra::errorText(error);
                state->_refresh();
            }
        }
    }(self);
}

// 1. Identity at start.
QCoro::Task<void> HostScreenState::_initHostIdentity()
{
    // A copy in the coroutine frame stays readable after the object is destroyed, which a look at
    // the member would not.
    const std::shared_ptr<bool> alive = _alive;
    if (_options.logonMode) {
        const QString hostId = _options.platform.environment("ZEMBRA_QS_LOGON_HOST_ID");
        const QString deviceId = _options.platform.environment("ZEMBRA_QS_LOGON_DEVICE_ID");
        const QString deviceToken = _options.platform.environment("ZEMBRA_QS_LOGON_DEVICE_TOKEN");
        const QString displayName = _options.platform.environment("ZEMBRA_QS_LOGON_DISPLAY_NAME");
        // A host id and a name are required, while device id and token must come as a pair. Host,
        // name and neither of the two is accepted; an id without its token is refused.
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
        // Without the pair _identity stays empty, and _goOnlineOnce() looks for a stored identity
        // or enrols.
        if (!deviceId.isEmpty()) {
            _identity = DeviceIdentity{deviceId, deviceToken};
        }
        _refresh();
        _goOnline();
        co_return;
    }
    // An association already brings its identity, so the store is not read. This branch ends
    // without going online, unlike the other two, and waits for a goOnline() call.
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
        // A failed package sync is only logged: the stored identity can still go online without
        // it.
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
    // Without an identity the name comes from the clock in base 36. For example, 1700000000000 ms
    // is "loyw3v28"; mid(5) leaves "v28" and the name is "PC v28".
    const QString name = identity ? _genericDisplayName(identity->deviceId)
                                  : QStringLiteral("PC ") + QString::number(QDateTime::currentMSecsSinceEpoch(), 36).mid(5);
    _identity = identity;
    _hostId = identity ? std::optional<QString>(identity->deviceId) : std::nullopt;
    _displayName = name;
    _displayNameController = name;
    // Both permissions start switched off, so an earlier choice does not carry over into this
    // start.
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
    // An id ending in 1a2b gives "Utente 1a2b".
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
    // A second call during an attempt, while queued or during a session returns at once without an
    // error. A reset must therefore clear _online and _sessionId before it calls this.
    if (_goingOnline || _online || _sessionId) {
        co_return;
    }
    _goingOnline = true;
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await _goOnlineOnce();
    } catch (...) {
        // Kept instead of rethrown here, so that the flag is cleared first and a failed attempt
        // does not block the next one.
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

// Clears both progress flags along with showing the text. _resetAndGoOnline() refuses to run while
// _busy is set, so leaving it on would disable the way out of the failure.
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
        // Empty on a first start and after _resetSteps() dropped a refused device. The store is
        // asked before enrolling, so an existing identity is reused.
        if (!_identity) {
            std::optional<DeviceIdentity> stored = co_await _deviceApiInstance().readIdentity();
            if (!*alive) {
                co_return;
            }
            // A mobile receiver gets its identity from an invitation and cannot enrol by itself,
            // so a missing one is an error here.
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
        // The chat starts before the native set-up, so it stays available when one of the later
        // steps fails.
        if (_isMounted) {
            _startDeviceChat(*_hostId);
        }
    } catch (const std::exception& error) {
        _showGoOnlineFailure(zembra::errorText(error));
        co_return;
    }
    // An identity with an empty id would pass the steps above and later be sent to the backend as
    // a nameless host.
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
        // Screen capture on macOS needs no helper prepared here, only the system permission. Other
        // platforms prepare either the user worker or the service, and a failure of that ends the
        // attempt.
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
        // Stays empty on macOS and mobile, which makes both privileges below false and leaves out
        // the administrator text.
        std::optional<LinkServiceStatus> status;
        if (!_usesMacScreenCapture() && !_isMobileQs()) {
            status = co_await _linkClient.getStatus();
            if (!*alive) {
                co_return;
            }
        }
        // Each privilege needs the person's choice and an elevated process together. A ticked box
        // in a process without elevation grants nothing.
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
        // The waits above may have lasted long enough for the page to close. Sending a heartbeat
        // now would announce a receiver that is leaving.
        if (!_isMounted || _closing) {
            co_return;
        }
        // Retires a waiter left from an earlier round, so that just the one started at the end of
        // this method polls.
        _stopQueueAssignmentWaiting();
        const QString hostId = *_hostId;
        // This call also carries out a requested shutdown before it returns, which is why the
        // flags are read again afterwards.
        const HostHeartbeatResponse reply = co_await _sendHostHeartbeat(hostId);
        if (!*alive) {
            co_return;
        }
        // The user worker learns its device id from the reply. If the chat already runs under that
        // id, the call changes nothing.
        if (_usesUserWorker() && _isMounted) {
            _startDeviceChat(reply.hostId);
        }
        // A shutdown that did not complete has shown its failure; the receiver stays off the queue.
        if (!_isMounted || _closing || reply.shutdownRequested) {
            co_return;
        }
        // The grants are fixed at this moment and _startHostSession() uses them, so ticking a box
        // later does not widen a session already being offered.
        _remotePowerShellGranted = powerShell;
        _elevatedLaunchGranted = elevatedLaunch;
        _hostToken = reply.hostToken;
        // QDateTime holds milliseconds, so the rest is kept beside it: 1700000000123456
        // microseconds become 1700000000123 ms and a remainder of 456.
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        const qint64 sinceEpoch = now.time_since_epoch().count();
        _onlineSince = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
        _onlineSinceMicrosecond = int(sinceEpoch % 1000);
        // Must be set before the waiter is started, because _waitForOperatorAndConnect() returns
        // at once when it is false.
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
    // A loop, since several callers can be waiting for the same heartbeat: the first to resume may
    // already have started another, and the rest must wait again.
    while (_heartbeatInFlight) {
        // The slot can be emptied or refilled during the wait, so this holds its own copy of the
        // completer.
        Completer<void> earlier = *_heartbeatInFlight;
        try {
            // The earlier failure belongs to the caller that sent that heartbeat; here only its
            // end matters.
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
    // The number ties the slot to this call, so its clean-up cannot clear a slot that a later
    // heartbeat has taken.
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
        // The shutdown runs inside this heartbeat, with the slot still taken. Teardown code must
        // therefore not wait for the heartbeat in flight, or the two would wait for each other.
        if (reply.shutdownRequested) {
            co_await _shutdownAfterQueueRemoval();
            if (!*alive) {
                throw StateError(closedText);
            }
        }
        // A shutdown that worked leaves _closing set and the reply is not applied; one that failed
        // clears it, and the receiver goes on with this data.
        if (!_closing && _isMounted) {
            _applyHeartbeat(reply);
        }
        // The slot is emptied before the completer fires, so a caller resumed by it finds the slot
        // free.
        forget();
        mine.complete();
        co_return reply;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (*alive) {
            // Remembered for _resetSteps(), which then drops the stored identity. The next
            // heartbeat that succeeds takes the mark back.
            if (isDeviceRefusal(failure)) {
                _deviceRefused = true;
            }
            if (_deviceChat) {
                // Tells the chat that heartbeats currently carry no news for it: no generation,
                // sequence 0 and support switched off.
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
    // The user worker speaks through the master API, so tenantId and masterApi must both be set in
    // this mode. Tenant name and cloud access come from the options because the reply is not read
    // for them.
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
    _cloudAccessEnabled = reply.cloudAccessEnabled;
    // An empty tenant id or name in a reply means no news, so the value known before stays.
    if (!reply.tenantId.isEmpty()) {
        _tenantId = reply.tenantId;
    }
    if (!reply.tenantName.isEmpty()) {
        const std::optional<QString> previous = _tenantName;
        _tenantName = reply.tenantName;
        if (previous != _tenantName) {
            _updateMacReceiverTitle(reply.tenantName);
        }
    }
    // In the queue the newest token always replaces the old one. During a session it is taken only
    // when the reply names that same session and the token is not empty. For session A, a reply
    // naming B leaves A's token alone.
    if (!_sessionId) {
        _hostToken = reply.hostToken;
    } else if (reply.assignedSessionId == _sessionId && !reply.hostToken.isEmpty()) {
        _hostToken = reply.hostToken;
    }
    if (_usesUserWorker()) {
        _hostId = reply.hostId;
    }
    // The editable field follows a name changed by the backend. An empty or equal name is passed
    // over, so it does not overwrite what is being typed.
    if (!reply.displayName.isEmpty() && reply.displayName != _displayName) {
        _displayName = reply.displayName;
        _displayNameController = reply.displayName;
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
            // The assignment can arrive after a reset, a shutdown or another session start, so the
            // conditions for taking it are tested again at hand-over.
            if (!*alive || !_isMounted || !_online || _closing || _remoteControlHost || _sessionId) {
                co_return;
            }
            // The session id is stored before anything waits. From here _goOnline() refuses to run
            // and chat replies no longer produce assignment hints.
            _online = false;
            _sessionId = assignment.sessionId;
            _hostToken = assignment.hostToken;
            _stopQueueAssignmentWaiting();
            // Nothing captured is used after this wait, because the waiter that holds this closure
            // may be deleted on the next turn of the event loop.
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
    // A hint may have come in from the chat before this waiter existed. The pointer is tested
    // again because start() may already have led to the waiter's release.
    if (_queueWaiter && _assignedSessionHint) {
        _queueWaiter->hint(*_assignedSessionHint);
    }
}

void HostScreenState::_handleQueueError(std::exception_ptr error)
{
    if (!_isMounted || _closing) {
        return;
    }
    // A mobile receiver cannot enrol again, so a refusal ends it: the stored identity is cleared
    // and the teardown skips the offline notice. A failure to clear is logged and does not stop
    // the closing.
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
        // No context object is passed, so the deletion still happens if this state is destroyed
        // before the next turn.
        QTimer::singleShot(0, [waiter] { delete waiter; });
    }
}

// 5. The device chat.
void HostScreenState::_startDeviceChat(const QString& deviceId)
{
    // The same device keeps its channel and conversation, which lets the going-online steps call
    // this more than once.
    if (_deviceChat && _deviceChat->deviceId() == deviceId) {
        return;
    }
    // Chat requests need either a device identity or the master API; with neither, no channel is
    // created.
    if (!(_identity || _usesUserWorker())) {
        return;
    }
    if (_deviceChat) {
        // Re-enrolled: the old device's conversation is gone with it.
        _deviceChat->dispose();
        DeviceChatChannel* old = _deviceChat.release();
        // Deleted on a later turn, so code of the old channel that is still on the call stack can
        // return first.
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
    // Not awaited: going online does not depend on the chat being ready.
    _startChatThenOpenPending(_deviceChat.get());
}

QCoro::Task<void> HostScreenState::_startChatThenOpenPending(DeviceChatChannel* chat)
{
    // The channel may be replaced or deleted while it starts, so it is watched. A waiting
    // notification is tried only if this same channel is still in use.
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
    // Picks the credentials to speak with: the device's own, or the signed-in user's with
    // asReceiver set. The second path also serves the user worker when a device identity exists.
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
    // Replies to "list" can name an assigned session, which tells the queue waiter about it
    // between two polls.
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
    // A missing field withdraws an earlier hint, whereas an unusable one is logged and leaves the
    // earlier hint standing.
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
    // A reply can still name the session just given up. Following it would lead back into the
    // session that was ended.
    if (sessionId == _releasedSessionId) {
        return;
    }
    // Stored even when no waiter exists yet; _waitForOperatorAndConnect() hands it over later.
    _assignedSessionHint = sessionId;
    if (_online && _queueWaiter) {
        _queueWaiter->hint(sessionId);
    }
}

// 6. Starting a session.
bool HostScreenState::_sessionIsCurrent(const QString& sessionId) const
{
    // Callbacks carry the id of the session they were made for. One made for A fails this test
    // after B has begun, and also while a reset or shutdown is taking A apart.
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
    // Takes over from the queue waiter, so presence and shutdown requests keep flowing during the
    // session.
    _startSessionHeartbeat();

    // Created before the host, which borrows it as a raw pointer. The reset disposes and deletes
    // them in the opposite order, host first.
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
    // A tapped notification for this session may have been waiting for the channel. It is tried on
    // the next turn, after the rest of this set-up has run.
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
        .onFileTransferRequested = [this, alive] {
            if (*alive) {
                _sendFileToViewer();
            }
        },
        .onIncomingFile = [this, alive](const FileTransferOffer& offer) {
            // The caller expects an answer even after this object has gone, so it gets a refusal
            // then.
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
    // Shared so that a reset or teardown can wait for the start to end before it disposes the
    // host.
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
    // During the wait a reset may have begun a newer start. That one's completer is not finished
    // and must stay in place.
    if (_pendingSessionStart && _pendingSessionStart->isCompleted()) {
        _pendingSessionStart.reset();
    }
    // When a reset already owns this session it has waited for the start and logged the failure,
    // so nothing more is shown.
    if (failure && _sessionIsCurrent(sessionId)) {
        const QString text = zembra::errorText(failure);
        _errorText = text;
        _sessionState = RemoteSessionState::failed;
        _refresh();
        co_await _resetAndGoOnline();
        // The reset wipes the error text on its way back online, so the reason is put up again
        // afterwards.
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
    // Worked out before the old state is overwritten. Only the step into connected minimises the
    // window, so a repeated connected report does not hide one that the person has reopened.
    const bool minimize = state == RemoteSessionState::connected && _sessionState != RemoteSessionState::connected;
    _sessionState = state;
    if (state == RemoteSessionState::connected) {
        _errorText.reset();
    } else {
        // Remote input on the Mac belongs to a live connection; it must be reported again after
        // the next one.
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
        // Removes only the message about missing remote control. Another error that happens to be
        // shown stays visible.
        if (enabled && _errorText && _errorText->startsWith(QStringLiteral("Controllo remoto non disponibile:"))) {
            _errorText.reset();
        } else if (!enabled && _sessionState == RemoteSessionState::connected) {
            _errorText = remoteInputUnavailable;
        }
    }
    _refresh();
}

// Other signaling errors are shown and the session goes on; just refused credentials end it, since
// trying again with them would not help.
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
    // Assigning a new timer deletes the previous one, so one timer runs at a time. The first tick
    // comes a full interval after the session start.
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
    // Copied because the heartbeat may change or clear _hostId while it runs.
    const QString hostId = *_hostId;
    std::exception_ptr failure;
    try {
        co_await _sendHostHeartbeat(hostId);
    } catch (...) {
        failure = std::current_exception();
    }
    // A heartbeat that went through needs nothing here, as _sendHostHeartbeat() has already
    // applied it. Failures during closing are not shown.
    if (!*alive || !failure || !_isMounted || _closing) {
        co_return;
    }
    _errorText = QStringLiteral("Aggiornamento presenza non riuscito: ") + zembra::errorText(failure);
    _refresh();
    // Other failures leave the session running and the next tick tries again.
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
    // Busy covers going online as well, so a reset asked for during an attempt is dropped, not
    // queued.
    if (_busy || _resetting || _closing) {
        co_return;
    }
    // From here _sessionIsCurrent() is false, which silences late callbacks of the session being
    // ended.
    _resetting = true;
    _stopQueueAssignmentWaiting();
    _sessionHeartbeatTimer.reset();
    const std::shared_ptr<bool> alive = _alive;
    _busy = true;
    _refresh();
    // On failure both flags are released again, so another reset remains possible; on success
    // _resetSteps() clears them itself before going online.
    try {
        co_await _resetSteps();
    } catch (const std::exception& error) {
        if (!*alive) {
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
    // A shutdown that began meanwhile owns what is left; the reset leaves it alone.
    const auto stopped = [&] { return !*alive || _closing; };
    // The refused identity must leave the store as well as memory, otherwise _goOnlineOnce() would
    // read it back instead of enrolling anew.
    if (_deviceRefused && _hasDeviceRegistration()) {
        co_await _deviceApiInstance().clearIdentity();
        if (stopped()) {
            co_return;
        }
        _deviceRefused = false;
        _identity.reset();
        _hostId.reset();
        // There is nothing to enrol with on mobile, so the page is torn down and its owner told.
        if (_isMobileQs()) {
            co_await awaitCompleter(_disposeResources());
            if (*alive && _options.onClosed) {
                _options.onClosed();
            }
            co_return;
        }
    }
    // Remembered so that _readSessionHint() can ignore replies that still name this session.
    _releasedSessionId = _sessionId;
    _assignedSessionHint.reset();
    if (_sessionId && _hostToken) {
        try {
            const QString role = _sessionRole();
            const QString sessionId = *_sessionId;
            const QString token = *_hostToken;
            // Telling the backend is best effort: a failed release is logged and the local
            // clean-up goes on.
            co_await _cloudApi.releaseSession(role, sessionId, token);
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("qs-session"),
                                   QStringLiteral("Session release during return online failed: ") + zembra::errorText(error));
        }
        if (stopped()) {
            co_return;
        }
    }
    // The host may still be starting. Disposing waits for that to finish, whether it succeeds or
    // fails.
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
        co_await _signaling->dispose();
        if (stopped()) {
            co_return;
        }
    }
    co_await _linkClient.disconnect();
    if (stopped()) {
        co_return;
    }
    // Deleted only after the asynchronous disposals have ended, and host before signaling because
    // the host holds a pointer to it.
    _remoteControlHost.reset();
    _signaling.reset();
    // Cleared before _goOnline(), which does nothing while a session id is set.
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
    // Released before going online again, so a failure there can be followed by a new reset.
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

// 10. Shutting down on the backend's request.
QCoro::Task<void> HostScreenState::_shutdownAfterQueueRemoval(bool skipOffline)
{
    // A second request while closing returns at once and does not wait for the first.
    if (_closing) {
        co_return;
    }
    // Set before the first wait, so heartbeats, hints and resets that come in from now on back
    // off.
    _closing = true;
    _skipOffline = skipOffline;
    _online = false;
    const std::shared_ptr<bool> alive = _alive;
    Completer<void> teardown = _disposeResources();
    QCoro::Task<void> whole = awaitCompleter(teardown);
    const std::chrono::milliseconds limit = _options.platform.shutdownLimit;
    const QString what = QStringLiteral("shutdown teardown");
    std::optional<QString> failure;
    bool timedOut = false;
    try {
        // Running out of time ends only this wait. The teardown itself carries on, and
        // _exitWhenTeardownEnds() watches for its end.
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
            // Lets the reset button work again, because a reset is refused while closing.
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
    // On mobile the owner closes the page; the process is left running.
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
            // Removed before the process ends, since nothing would be left to do it afterwards. A
            // failure keeps the application open with the reason on screen.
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
    // A user worker runs for a signed-in user and only reports that it has closed; the other
    // desktop modes end the process here.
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
        // A teardown that failed late leaves the process running with the failure already shown.
        co_return;
    }
    if (*alive && !_isMobileQs() && !_usesUserWorker()) {
        _options.platform.exitProcess(exitCodeAfterShutdown);
    }
}

// 11. The teardown.
Completer<void> HostScreenState::_disposeResources()
{
    // Callers that arrive together share one teardown and see the same outcome.
    if (_pendingTeardown) {
        return *_pendingTeardown;
    }
    Completer<void> teardown;
    // Stored before the work begins, because the coroutine below runs at once up to its first wait
    // and a call from within it must find this entry.
    _pendingTeardown = teardown;
    [](HostScreenState* state, std::shared_ptr<bool> alive, Completer<void> done) -> QCoro::Task<void> {
        try {
            co_await state->_disposeResourcesOnce();
            done.complete();
        } catch (...) {
            if (*alive) {
                // Forgotten after a failure, so a later call tries again. After a success it
                // stays, and later calls get the finished teardown.
                state->_pendingTeardown.reset();
            }
            done.fail(std::current_exception());
        }
    }(this, _alive, teardown);
    return teardown;
}

// Takes a function, not a running task, so a failure while creating the task is caught too. A
// timeout or an error is logged and the teardown moves on to its other steps.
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
    // The steps work from these copies, so they agree on one session even if a member changes
    // while they wait.
    const std::optional<QString> sessionId = _sessionId;
    const std::optional<QString> hostToken = _hostToken;
    DeviceChatChannel* chat = _deviceChat.get();
    RemoteControlHost* host = _remoteControlHost.get();
    CloudSignalingChannel* signaling = _signaling.get();
    std::optional<Completer<void>> pendingStart = _pendingSessionStart;

    // QCoro tasks start when they are created, so the steps of a phase run side by side. Awaiting
    // them in turn costs about as long as the slowest, not the sum.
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
    // Releasing needs both the id and its token; a receiver that was only queued has no session to
    // give back.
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

    // Starts after the first phase has ended, because it takes down the connections and helpers
    // that the notices there may still need.
    std::vector<QCoro::Task<void>> phaseTwo;
    phaseTwo.push_back(
        _bestEffortCleanup(QStringLiteral("dispose chat push"), [this] { return _chatPushRegistration.dispose(); }));
    phaseTwo.push_back(_bestEffortCleanup(QStringLiteral("dispose host"), [host, pendingStart]() -> QCoro::Task<void> {
        if (!host) {
            co_return;
        }
        // Waits for a start still in progress before disposing the host, as the reset does. Both
        // waits count towards this step's time limit.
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
        // The uid is compared so that only this device's own account is signed out. Another user
        // signed in to the same application keeps the session.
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
    // The chat goes last, after its close step in the first phase. The refresh lets listeners drop
    // it before the deletion on a later turn.
    if (_deviceChat) {
        _deviceChat->dispose();
        DeviceChatChannel* disposed = _deviceChat.release();
        QTimer::singleShot(0, [disposed] { delete disposed; });
        _refresh();
    }
}

QCoro::Task<void> HostScreenState::_publishOffline()
{
    // Set when the backend has refused the device and its identity was cleared, which leaves
    // nobody to report offline.
    if (_skipOffline) {
        co_return;
    }
    // Only watches the heartbeat and logs its failure, without waiting here. That heartbeat may be
    // the one that asked for this shutdown and is itself waiting for it to finish.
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
        // A device identity speaks for itself. Only without one does a user worker report through
        // the master API; with neither, nothing is sent.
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

// 12. Disposal.
Completer<void> HostScreenState::dispose()
{
    // A repeated call returns the teardown that is running or done. It starts a new one if none
    // exists or the last one failed.
    if (!_isMounted) {
        return _pendingTeardown ? *_pendingTeardown : _disposeResources();
    }
    ZembraWindowsNotifications::instance().setChatHandler({});
    _stopQueueAssignmentWaiting();
    _online = false;
    // Both flags change before the teardown starts, so work resumed by it sees a closing page and
    // emits no further changes.
    _closing = true;
    _isMounted = false;
    _window().setListener(nullptr);
    Completer<void> teardown = _disposeResources();
    // Watches the outcome separately, so a failure is reported even when the caller drops the
    // returned completer.
    [](Completer<void> running) -> QCoro::Task<void> {
        try {
            co_await running;
        } catch (...) {
            ZembraDiagnostics::reportError(std::current_exception(), QStringLiteral("while disposing the receiver screen"));
        }
    }(teardown);
    return teardown;
}

// 13. Opening a chat from a notification.
void HostScreenState::openChatFromNotification(const QString& payload)
{
    // A newer tap replaces one still waiting. The payload is kept because its chat may not exist
    // yet; the chat start and the session start try again.
    _pendingChatPayload = payload;
    _tryOpenPendingChatNotification();
}

QCoro::Task<void> HostScreenState::_tryOpenPendingChatNotification()
{
    // The comparison stops a second dialog for a payload whose opening is still in progress.
    if (!_isMounted || !_pendingChatPayload || _pendingChatPayload == _openingChatPayload) {
        co_return;
    }
    const QString payload = *_pendingChatPayload;
    const std::optional<ZembraWindowsNotifications::ChatTap> tap = ZembraWindowsNotifications::readChatNotificationPayload(payload);
    if (!tap) {
        _pendingChatPayload.reset();
        co_return;
    }
    const QString& kind = tap->kind;
    const QString& id = tap->id;
    if (kind == QLatin1String("device")) {
        // The payload stays pending here: the device chat may still be about to start.
        if (!_deviceChat) {
            co_return;
        }
        // The generation counts only when both sides know it. A tap for generation 3 is dropped if
        // the chat is now at 4, but accepted while the chat has none yet.
        if (_deviceChat->deviceId() == id &&
            (!tap->generation || !_deviceChat->generation() || *tap->generation == *_deviceChat->generation())) {
            // The window is restored before the dialog opens, and the chat can be replaced in
            // between, so the pointer is guarded.
            QPointer<DeviceChatChannel> chat(_deviceChat.get());
            std::function<QCoro::Task<void>()> show = [this, chat]() -> QCoro::Task<void> {
                if (chat && _options.view.showDeviceChatDialog) {
                    co_await _options.view.showDeviceChatDialog(*chat, chatTitle);
                }
            };
            co_await _openChat(payload, std::move(show));
        } else {
            _pendingChatPayload.reset();
        }
        co_return;
    }
    if (kind == QLatin1String("session")) {
        // No session yet keeps the payload waiting, whereas a different session shows that the tap
        // is out of date and drops it.
        if (!_sessionId) {
            co_return;
        }
        if (*_sessionId != id) {
            _pendingChatPayload.reset();
            co_return;
        }
        if (!_signaling) {
            co_return;
        }
        CloudSignalingChannel* signaling = _signaling.get();
        const std::shared_ptr<bool> alive = _alive;
        std::function<QCoro::Task<void>()> show = [this, alive, signaling]() -> QCoro::Task<void> {
            // Compares the address with the current channel before using it, so a channel deleted
            // during the wait is not touched.
            if (*alive && _signaling.get() == signaling && _options.view.showSessionChatDialog) {
                co_await _options.view.showSessionChatDialog(*signaling, chatTitle);
            }
        };
        co_await _openChat(payload, std::move(show));
        co_return;
    }
    // A readable payload of any other kind has no chat to open and is dropped.
    _pendingChatPayload.reset();
}

QCoro::Task<void> HostScreenState::_openChat(QString payload, std::function<QCoro::Task<void>()> show)
{
    const std::shared_ptr<bool> alive = _alive;
    // Moved from pending to opening: a new tap can wait in the first slot while the second one
    // blocks a repeat of this payload.
    _pendingChatPayload.reset();
    _openingChatPayload = payload;
    try {
        // The window may be minimised or hidden, so it comes to the front before a dialog is
        // opened over it.
        co_await _restoreWindow();
        if (*alive && _isMounted) {
            co_await show();
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("qs-session"), error);
    }
    if (*alive) {
        // Cleared after a failure as well, so tapping the same notification again can succeed.
        _openingChatPayload.reset();
    }
}

}  // namespace zembra
