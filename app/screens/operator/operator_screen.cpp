#include "app/screens/operator/operator_screen.h"

#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/native_service_bootstrap.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/link/zembra_link_client.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/signaling/device_chat_channel.h"
#include "app/widgets/snack_bar.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "platform/preferences/preferences.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_renderer.h"

#include <QDialog>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// Often enough that a device coming online shows up promptly, rare enough for a tenant's backend.
constexpr auto hostRefreshInterval = 5s;
// Every cleanup step of an end gets this long, so one stuck step never holds up the rest.
constexpr auto cleanupStepLimit = 2s;
// Each release try; three tries and two pauses stay within 10.5 s.
constexpr auto releaseTryLimit = 3s;
constexpr std::chrono::milliseconds releaseRetryPauses[] = {500ms, 1000ms};
// A closed session's last pictures are dropped within moments, by the stack's threads and this one.
constexpr auto freedMemoryDelay = 3s;

const QString defaultIceModeKey = QStringLiteral("zembra.settings.defaultIceTransportMode");
const QString hostIdKey = QStringLiteral("zembra.hostId");
const QString operatorRole = QStringLiteral("operator");

const QString watchdogMessage =
    QStringLiteral("Il PC remoto non ha risposto entro 45 secondi. Verifica che ZembraQS sia aperto e online, poi riprova.");

OnlineHost onlineHostFrom(const MasterDevice& device)
{
    return {.deviceId = device.deviceId,
            .displayName = device.displayName,
            .platform = device.platform,
            .chatGeneration = device.chatGeneration,
            .chatLastDeviceSeq = device.chatLastDeviceSeq,
            .online = device.online,
            .busy = device.busy};
}

// Holds the viewer until its disposal ends, and the signalling channel it borrows even longer.
QCoro::Task<void> disposeViewer(std::shared_ptr<RemoteControlViewer> viewer,
                                [[maybe_unused]] std::shared_ptr<CloudSignalingChannel> signaling)
{
    co_await viewer->dispose();
    viewer.reset();
}

// A share still shown to the host is ended first (its input revoked), so the host returns to
// normal mode.
QCoro::Task<void> disposeViewerAfterReverseStop(std::shared_ptr<RemoteControlViewer> viewer,
                                                std::shared_ptr<CloudSignalingChannel> signaling, bool revokeInput)
{
    try {
        if (revokeInput) {
            co_await withTimeout(viewer->setReverseInputEnabled(false), cleanupStepLimit);
        }
        co_await withTimeout(viewer->stopReverseScreenShare(), cleanupStepLimit);
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("reverse-master"), QStringLiteral("stop aborted before mode ACK: ") + errorText(error));
    }
    co_await disposeViewer(std::move(viewer), std::move(signaling));
}

QCoro::Task<void> disposeSignaling(std::shared_ptr<CloudSignalingChannel> signaling)
{
    co_await signaling->dispose();
}

QCoro::Task<void> releaseClaim(std::shared_ptr<ZembraCloudApi> api, QString sessionId, QString token)
{
    co_await api->releaseSession(operatorRole, std::move(sessionId), std::move(token));
}

}  // namespace

OperatorScreen::OperatorScreen(OperatorScreenOptions options, QWidget* parent)
    : OperatorWorkspaceTabScreen(parent),
      _options(std::move(options)),
      _cloudApi(std::make_shared<ZembraCloudApi>(ZembraCloudApiOptions{.baseUrl = _options.session.apiBaseUrl})),
      _linkClient(std::make_unique<ZembraLinkClient>(_options.session.linkPort)),
      _nativeBootstrap(std::make_unique<NativeServiceBootstrap>()),
      _mouseMoveThrottle({.send = [this](QPointF point) {
          if (_viewer) {
              _viewer->sendInput(Json{{"type", "MouseMove"}, {"x", point.x()}, {"y", point.y()}});
          }
      }})
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _pages = new QStackedWidget;
    layout->addWidget(_pages);
    _buildOnlineList();
    _buildRemoteView();
    _snackBar = new SnackBar(this);

    _pendingChatPayload = _options.initialChatNotificationPayload;
    const std::shared_ptr<bool> alive = _alive;
    _chatHandlerToken = ZembraWindowsNotifications::instance().setChatHandler([this, alive](const QString& payload) {
        if (*alive) {
            _openChatFromNotification(payload);
        }
    });
    _initializeScreenRenderer();
    _syncFullScreenState();
    _loadLocalHostIdentity();
    _hostRefreshTimer.setInterval(hostRefreshInterval);
    connect(&_hostRefreshTimer, &QTimer::timeout, this, [this] { _refreshHosts(false); });
    _hostRefreshTimer.start();
    _render();
}

OperatorScreen::~OperatorScreen()
{
    *_alive = false;
    _disposed = true;
    ZembraWindowsNotifications::instance().clearChatHandler(_chatHandlerToken);
    _hostRefreshTimer.stop();
    _connectWatchdog.reset();
    _controlsHideTimer.stop();
    _reverseFrameTimer.reset();
    if (_sessionId && _operatorToken) {
        _releaseOnDispose(_cloudApi, *_sessionId, *_operatorToken);
    }
    if (_viewer && (_reverseActive || _reverseInputEnabled)) {
        disposeViewerAfterReverseStop(std::exchange(_viewer, nullptr), _signaling, _reverseInputEnabled);
    } else if (_viewer) {
        disposeViewer(std::exchange(_viewer, nullptr), _signaling);
    }
    if (_signaling) {
        disposeSignaling(std::exchange(_signaling, nullptr));
    }
    for (auto& [key, channel] : _chatChannels) {
        channel->dispose();
    }
    _disposeReverseInput();
    if (_screenRenderer) {
        _screenRenderer->setCallbacks({});
        _screenRenderer->dispose();
    }
    _mouseMoveThrottle.cancel();
}

QString OperatorScreen::_chatKey(const QString& deviceId, const QString& generation)
{
    return deviceId + QLatin1Char(':') + generation;
}

bool OperatorScreen::_isCurrent(const QString& sessionId) const
{
    return *_alive && _sessionId == sessionId && !_endingSession;
}

IceTransportMode OperatorScreen::_iceModeFromName(const QString& name)
{
    return iceTransportModeFromName(name).value_or(IceTransportMode::automatic);
}

QCoro::Task<void> OperatorScreen::_loadLocalHostIdentity()
{
    const std::shared_ptr<bool> alive = _alive;
    // The preferences are read on a later turn, as a store that opens asynchronously would be.
    co_await delay(0ms);
    if (!*alive) {
        co_return;
    }
    Preferences& preferences = _options.session.preferences ? *_options.session.preferences : Preferences::instance();
    try {
        _defaultIceMode = _iceModeFromName(preferences.getString(defaultIceModeKey).value_or(QString()));
    } catch (const FormatError&) {
        _defaultIceMode = IceTransportMode::automatic;
    }
    try {
        _localHostId = preferences.getString(hostIdKey);
    } catch (const FormatError&) {
        _localHostId.reset();
    }
    co_await _refreshHosts();
    if (!*alive || !_options.initialDeviceId) {
        co_return;
    }
    // "Connetti" refuses a host that is offline or busy; so does the automatic connect.
    const auto host = std::find_if(_hosts.begin(), _hosts.end(), [&](const OnlineHost& candidate) {
        return candidate.deviceId == *_options.initialDeviceId;
    });
    if (host == _hosts.end() || !host->online || host->busy) {
        _status = QStringLiteral("Il sistema selezionato non è online.");
        _render();
        co_return;
    }
    OnlineHost chosen = *host;
    co_await _connectToHost(std::move(chosen));
}

QCoro::Task<void> OperatorScreen::_refreshHosts(bool clearError)
{
    if (_refreshingHosts || !*_alive) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _refreshingHosts = true;
    if (!_hostsLoaded) {
        _loadingHosts = true;
    }
    if (clearError) {
        _status.reset();
    }
    _render();
    try {
        const QList<MasterDevice> devices = co_await _options.masterApi->listDevices(_options.tenantId, _options.kind);
        if (!*alive) {
            co_return;
        }
        std::vector<OnlineHost> hosts;
        for (const MasterDevice& device : devices) {
            const bool reachable = device.online && !device.busy;
            if (device.deviceKind == _options.kind && !device.queueHidden &&
                (!device.chatGeneration.isEmpty() || reachable)) {
                hosts.push_back(onlineHostFrom(device));
            }
        }
        if (_localHostId && !_localHostId->isEmpty()) {
            std::erase_if(hosts, [&](const OnlineHost& host) { return host.deviceId == *_localHostId; });
        }
        for (const OnlineHost& host : hosts) {
            if (host.chatGeneration.isEmpty()) {
                continue;
            }
            const QString key = _chatKey(host.deviceId, host.chatGeneration);
            const QString devicePrefix = host.deviceId + QLatin1Char(':');
            bool hasChannel = false;
            for (auto& [channelKey, channel] : _chatChannels) {
                if (!channelKey.startsWith(devicePrefix) || channel->generation() != host.chatGeneration) {
                    continue;
                }
                hasChannel = true;
                if (!channel->isDisposed() && channel->role() == operatorRole &&
                    channel->lastSeenSequence().value_or(0) < host.chatLastDeviceSeq) {
                    channel->refresh();
                }
            }
            const auto seen = _chatSeenSeq.find(key);
            if (_hostsLoaded && (seen == _chatSeenSeq.end() ? 0 : seen->second) < host.chatLastDeviceSeq && !hasChannel) {
                _showQueueMessage(QStringLiteral("Nuovo messaggio da ") + host.displayName + QStringLiteral("."));
                _showQueueChatNotification(host);
            }
            _chatSeenSeq[key] = host.chatLastDeviceSeq;
        }
        _hosts = std::move(hosts);
        _loadingHosts = false;
        _hostsLoaded = true;
        _tryOpenPendingChatNotificationAfterFrame();
    } catch (const std::exception& error) {
        if (!*alive) {
            co_return;
        }
        _loadingHosts = false;
        _status = errorText(error);
    }
    _refreshingHosts = false;
    _render();
}

void OperatorScreen::_resetRemoteViewForConnect(IceTransportMode mode)
{
    _remoteWallpaperVisible = false;
    _desktopVideoQualityAvailable = false;
    _changingDesktopVideoQuality = false;
    _desktopVideoQuality = DesktopVideoQualityPreset::balanced;
    _desktopVideoStats.reset();
    _iceMode = mode;
    _manualIceMode = mode != IceTransportMode::automatic;
    _changingIceMode = false;
}

QCoro::Task<void> OperatorScreen::_connectToHost(OnlineHost host)
{
    if (_connecting || _endingSession || _sessionId) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    // Held here: a claim that returns after the screen is gone still has to be given back.
    const std::shared_ptr<ZembraCloudApi> api = _cloudApi;
    const int attempt = ++_connectAttempt;
    const IceTransportMode mode = _defaultIceMode;
    _fitViewerToScreen();
    _connecting = true;
    Q_EMIT connectingChanged();
    _status.reset();
    _iceRoute = IceTransportRoute::checking;
    _resetRemoteViewForConnect(mode);
    _render();
    std::optional<QString> failure;
    try {
        const MasterDeviceClaim claim = co_await _options.masterApi->claimDevice(host.deviceId, _options.tenantId);
        if (!*alive || attempt != _connectAttempt) {
            // Nobody waits for this claim any more: give it back.
            auto release = [api, claim]() { return releaseClaim(api, claim.sessionId, claim.operatorToken); };
            std::function<QCoro::Task<void>()> action = release;
            co_await _bestEffortSessionCleanup(QStringLiteral("release cancelled connection"), std::move(action));
            co_return;
        }
        _sessionId = claim.sessionId;
        _operatorToken = claim.operatorToken;
        _sessionHost = host.chatGeneration.isEmpty() ? std::nullopt : std::optional<OnlineHost>(host);
        _sessionHostName = claim.hostDisplayName;
        if (_options.onSessionChanged) {
            _options.onSessionChanged(_sessionHostName);
        }
        const QString sessionId = claim.sessionId;
        _connectWatchdog = std::make_unique<QTimer>();
        _connectWatchdog->setSingleShot(true);
        connect(_connectWatchdog.get(), &QTimer::timeout, this, [this, sessionId] {
            if (*_alive && _sessionId == sessionId && _sessionState != RemoteSessionState::connected) {
                _endSession(watchdogMessage);
            }
        });
        _connectWatchdog->start(_options.session.connectWatchdog);

        _signaling = std::make_shared<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = _cloudApi.get(),
            .onError =
                [this, alive, sessionId](std::exception_ptr error) {
                    if (!*alive || !_isCurrent(sessionId)) {
                        return;
                    }
                    _status = errorText(error);
                    _render();
                    try {
                        std::rethrow_exception(error);
                    } catch (const HttpError& http) {
                        if (http.status() == 410) {
                            _endSession();
                        }
                    } catch (...) {
                    }
                },
            .role = operatorRole,
            .sessionId = claim.sessionId,
            .token = claim.operatorToken,
            .peerName = host.displayName,
        });
        _tryOpenPendingChatNotificationAfterFrame();
        _render();

        if (host.platform == QStringLiteral("ios")) {
            _connectWatchdog.reset();
            _connecting = false;
            Q_EMIT connectingChanged();
            _status = QStringLiteral("Condivisione schermo iOS non disponibile; chat attiva.");
            _render();
            co_return;
        }

        auto current = [this, alive, sessionId] { return *alive && _isCurrent(sessionId); };
        _viewer = std::make_shared<RemoteControlViewer>(RemoteControlViewer::Options{
            .signaling = _signaling.get(),
            .turnIceServersLoader = [api = _cloudApi, sessionId, token = claim.operatorToken]() {
                return api->sessionTurnIceServers(operatorRole, sessionId, token);
            },
            .onFrame =
                [this, current](const RemoteFrame& frame) {
                    if (current()) {
                        _lastFrame = frame;
                        _decodeFrame(frame);
                        _updateRemoteView();
                    }
                },
            .onReverseFrame = [](const RemoteFrame&) {},
            .onState =
                [this, current](RemoteSessionState state) {
                    if (current()) {
                        _handleViewerState(state);
                    }
                },
            .onIceRoute =
                [this, current](IceTransportRoute route) {
                    if (current()) {
                        _iceRoute = route;
                        _updateRemoteView();
                    }
                },
            .onReverseInput =
                [this, alive](const Json& event) {
                    if (*alive) {
                        _handleReverseInput(event);
                    }
                },
            .onReverseScreenSupported =
                [this, current](bool supported) {
                    ZembraDiagnostics::log(QStringLiteral("reverse-master"), QStringLiteral("QS capability reverseScreen=") +
                                                                                 (supported ? QStringLiteral("true") : QStringLiteral("false")));
                    if (current()) {
                        _reverseSupported = supported;
                        _updateRemoteView();
                    }
                },
            .onReverseLocalStream =
                [this, current](std::shared_ptr<RtcMediaStream> stream) {
                    ZembraDiagnostics::log(QStringLiteral("reverse-master"),
                                           QStringLiteral("QS reverse media stream present=") +
                                               (stream ? QStringLiteral("true") : QStringLiteral("false")) +
                                               QStringLiteral(" videoTracks=") +
                                               QString::number(stream ? stream->videoTracks().size() : 0));
                    if (current() && !stream && _reverseActive && !_reverseStopping) {
                        _stopReverseScreenShare();
                    }
                },
            .onScreenStream =
                [this, current](std::shared_ptr<RtcMediaStream> stream) {
                    if (current() && stream != _screenStream) {
                        _setScreenStream(std::move(stream));
                    }
                },
            .onMonitors =
                [this, current](const std::vector<ScreenMonitor>& monitors) {
                    if (!current()) {
                        return;
                    }
                    _remoteMonitors = monitors;
                    const bool listed = std::any_of(monitors.begin(), monitors.end(), [this](const ScreenMonitor& m) {
                        return m.index == _remoteMonitorIndex;
                    });
                    if (!listed) {
                        _remoteMonitorIndex = monitors.empty() ? 0 : monitors.front().index;
                    }
                    _updateRemoteView();
                },
            .onRemoteWallpaperControl =
                [this, current](bool available) {
                    if (current()) {
                        _remoteWallpaperControl = available;
                        if (!available) {
                            _remoteWallpaperVisible = false;
                        }
                        _updateRemoteView();
                    }
                },
            .onMacRemoteInput =
                [this, current](bool granted) {
                    if (current()) {
                        _macInputGranted = granted;
                        _updateRemoteView();
                    }
                },
            .onDesktopVideoQualityAvailable =
                [this, current](bool available) {
                    if (current()) {
                        _desktopVideoQualityAvailable = available;
                        _updateRemoteView();
                    }
                },
            .onDesktopVideoQualityConfirmed =
                [this, current](DesktopVideoQualityPreset preset) {
                    if (current()) {
                        _desktopVideoQuality = preset;
                        _updateRemoteView();
                    }
                },
            .onDesktopVideoStats =
                [this, current](const DesktopVideoStats& stats) {
                    if (current()) {
                        _desktopVideoStats = stats;
                        _updateRemoteView();
                    }
                },
            .onDesktopVideoFallback =
                [this, current](const QString& reason) {
                    if (current()) {
                        _showQueueMessage(QStringLiteral("Cattura JPEG attiva: ") + reason);
                    }
                },
            .onFileTransferProgress =
                [this, current](const FileTransferProgress& progress) {
                    if (current()) {
                        _fileTransferProgress = progress;
                        _fileTransferRefresh.progressed(progress.phase);
                    }
                },
            .onFileChannelReady =
                [this, current](bool open) {
                    if (current()) {
                        _fileChannelReady = open;
                        _updateRemoteView();
                    }
                },
            .onIncomingFile = [this, alive](const FileTransferOffer& offer) -> QCoro::Task<std::optional<QString>> {
                if (!*alive) {
                    return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
                }
                return _prepareIncomingRemoteFile(offer);
            },
            .partFiles = _options.session.partFiles,
            .iceMode = mode,
            .timers = _options.session.viewerTimers,
        });
        const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
        co_await viewer->start();
        if (*alive && _sessionId == sessionId && !_endingSession) {
            _connecting = false;
            Q_EMIT connectingChanged();
            _render();
        }
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!failure || !*alive || attempt != _connectAttempt) {
        co_return;
    }
    _connecting = false;
    Q_EMIT connectingChanged();
    _status = failure;
    _render();
    if (_sessionId) {
        co_await _endSession(failure);
    }
}

void OperatorScreen::_handleViewerState(RemoteSessionState state)
{
    ZembraDiagnostics::log(QStringLiteral("reverse-master"), QStringLiteral("viewer state=") + name(state));
    if (!*_alive || _endingSession) {
        return;
    }
    switch (state) {
    case RemoteSessionState::reconnecting:
        _reconnecting = true;
        _updateRemoteView();
        return;
    case RemoteSessionState::closed:
        _endSession(QStringLiteral("La sessione remota è stata chiusa."));
        return;
    case RemoteSessionState::failed:
        _endSession(QStringLiteral("La connessione non si è ripristinata entro 120 secondi. Verifica la rete e riprova."));
        return;
    default:
        break;
    }
    _sessionState = state;
    _reconnecting = false;
    if (state == RemoteSessionState::connected) {
        _status.reset();
        _hideControls();
        _connectWatchdog.reset();
    }
    _render();
}

QCoro::Task<void> OperatorScreen::_bestEffortSessionCleanup(QString label, std::function<QCoro::Task<void>()> action)
{
    try {
        co_await withTimeout(action(), cleanupStepLimit);
    } catch (const TimeoutError&) {
        ZembraDiagnostics::print(QStringLiteral("Zembra ") + label + QStringLiteral(" timed out; continuing session close"));
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra ") + label + QStringLiteral(" failed: ") + errorText(error));
    }
}

QCoro::Task<std::optional<QString>> OperatorScreen::_releaseSessionWithRetry(std::shared_ptr<ZembraCloudApi> api,
                                                                             QString sessionId, QString operatorToken)
{
    QString lastError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            co_await withTimeout(api->releaseSession(operatorRole, sessionId, operatorToken), releaseTryLimit);
            co_return std::nullopt;
        } catch (const std::exception& error) {
            lastError = errorText(error);
        }
        if (attempt < 2) {
            co_await delay(releaseRetryPauses[attempt]);
        }
    }
    co_return lastError;
}

QCoro::Task<void> OperatorScreen::_releaseOnDispose(std::shared_ptr<ZembraCloudApi> api, QString sessionId,
                                                    QString operatorToken)
{
    try {
        co_await api->releaseSession(operatorRole, std::move(sessionId), std::move(operatorToken));
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra session release on dispose failed: ") + errorText(error));
    }
}

QCoro::Task<void> OperatorScreen::_endSession(std::optional<QString> resultMessage)
{
    if (_endingSession) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _endingSession = true;
    ++_connectAttempt;
    _reconnecting = false;
    _connectWatchdog.reset();
    _controlsHideTimer.stop();
    _render();

    std::optional<Completer<std::optional<QString>>> release;
    if (_sessionId && _operatorToken) {
        Completer<std::optional<QString>> result;
        release = result;
        [](QCoro::Task<std::optional<QString>> task, Completer<std::optional<QString>> done) -> QCoro::Task<void> {
            done.complete(co_await std::move(task));
        }(_releaseSessionWithRetry(_cloudApi, *_sessionId, *_operatorToken), result);
    }

    // The dialogs of a session have nothing left to talk to.
    for (const QPointer<QDialog>& dialog : std::exchange(_sessionDialogs, {})) {
        if (dialog) {
            dialog->reject();
        }
    }
    std::function<QCoro::Task<void>()> exitFullScreen = [this, alive]() -> QCoro::Task<void> {
        return *alive ? _exitFullScreen() : []() -> QCoro::Task<void> { co_return; }();
    };
    co_await _bestEffortSessionCleanup(QStringLiteral("exit fullscreen"), std::move(exitFullScreen));
    if (*alive && (_reverseActive || _reverseInputEnabled)) {
        std::function<QCoro::Task<void>()> stopReverse = [this, alive]() -> QCoro::Task<void> {
            return *alive ? _stopReverseScreenShare() : []() -> QCoro::Task<void> { co_return; }();
        };
        co_await _bestEffortSessionCleanup(QStringLiteral("stop reverse screen share"), std::move(stopReverse));
    }
    const std::shared_ptr<RemoteControlViewer> viewer = *alive ? std::exchange(_viewer, nullptr) : nullptr;
    const std::shared_ptr<CloudSignalingChannel> signaling = *alive ? std::exchange(_signaling, nullptr) : nullptr;
    if (viewer) {
        std::function<QCoro::Task<void>()> dispose = [viewer, signaling] { return disposeViewer(viewer, signaling); };
        co_await _bestEffortSessionCleanup(QStringLiteral("dispose viewer"), std::move(dispose));
    }
    if (signaling) {
        std::function<QCoro::Task<void>()> dispose = [signaling] { return disposeSignaling(signaling); };
        co_await _bestEffortSessionCleanup(QStringLiteral("dispose signaling"), std::move(dispose));
    }
    if (viewer) {
        // Also after the pictures still queued to this thread are gone.
        QTimer::singleShot(freedMemoryDelay, [] { RtcFactory::returnFreedMemory(); });
    }
    if (!*alive) {
        co_return;
    }

    _sessionState = RemoteSessionState::idle;
    _controlsVisible = true;
    _lastFrame.reset();
    _frameDecoder.reset();
    _setScreenStream(nullptr);
    _macInputGranted.reset();
    _desktopVideoReady = false;
    _desktopVideoQualityAvailable = false;
    _changingDesktopVideoQuality = false;
    _desktopVideoQuality = DesktopVideoQualityPreset::balanced;
    _desktopVideoStats.reset();
    _monitorSwitching = false;
    _clearReverseState();
    _iceRoute = IceTransportRoute::checking;
    _remoteWallpaperVisible = false;
    _iceMode = IceTransportMode::automatic;
    _manualIceMode = false;
    _changingIceMode = false;
    _sessionId.reset();
    _operatorToken.reset();
    _sessionHostName.reset();
    _sessionHost.reset();
    const bool wasConnecting = _connecting;
    _connecting = false;
    _status = resultMessage;
    _mouseMoveThrottle.cancel();
    _endingSession = false;
    _render();
    if (wasConnecting) {
        Q_EMIT connectingChanged();
    }
    if (_options.onSessionChanged) {
        _options.onSessionChanged(std::nullopt);
    }

    std::optional<QString> releaseError;
    if (release) {
        releaseError = co_await *release;
    }
    if (!*alive || _sessionId || _connecting) {
        co_return;
    }
    if (releaseError) {
        _status = QStringLiteral("Viewer chiuso localmente, ma il rilascio remoto non è stato confermato: ") + *releaseError;
        _render();
    }
    co_await _refreshHosts(!releaseError && !resultMessage);
}

QCoro::Task<void> OperatorScreen::_showQueueChatNotification(OnlineHost host)
{
    const std::shared_ptr<bool> alive = _alive;
    QString text;
    try {
        ZembraMasterApi::DeviceChatRequest request{.action = QStringLiteral("list"),
                                                   .deviceId = host.deviceId,
                                                   .generation = host.chatGeneration,
                                                   .tenantId = _options.tenantId};
        const Json reply = co_await _options.masterApi->deviceChat(std::move(request));
        if (const Json* messages = json::member(reply, "messages"); messages && messages->is_array()) {
            for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
                if (message->is_object() && json::text(*message, "senderRole") == QStringLiteral("device")) {
                    text = json::text(*message, "text");
                    break;
                }
            }
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Unable to load queue chat preview: ") + errorText(error));
    }
    if (text.isEmpty()) {
        text = QStringLiteral("Nuovo messaggio da ") + host.displayName + QStringLiteral(".");
    }
    const QString id = chatNotificationId(QStringLiteral("device"), QStringList{host.deviceId, host.chatGeneration},
                                          QString::number(host.chatLastDeviceSeq));
    const QString payload =
        ZembraWindowsNotifications::chatNotificationPayload(host.deviceId, QStringLiteral("device"), host.chatGeneration);
    co_await ZembraWindowsNotifications::instance().showChatMessage(text, id, host.displayName, payload);
}

DeviceChatChannel* OperatorScreen::_chatFor(const OnlineHost& host)
{
    const QString key = _chatKey(host.deviceId, host.chatGeneration);
    if (auto found = _chatChannels.find(key); found != _chatChannels.end()) {
        return found->second.get();
    }
    const std::shared_ptr<bool> alive = _alive;
    ZembraMasterApi* api = _options.masterApi;
    const QString tenantId = _options.tenantId;
    const QString kind = _options.kind;
    const QString deviceId = host.deviceId;
    const QString name = host.displayName;
    auto channel = std::make_unique<DeviceChatChannel>(DeviceChatChannel::Options{
        .deviceId = deviceId,
        .onIncoming =
            [this, alive, name] {
                if (*alive) {
                    _showQueueMessage(QStringLiteral("Nuovo messaggio da ") + name + QStringLiteral("."));
                }
            },
        .request = [api, deviceId, tenantId](QString action, std::optional<QString> generation,
                                             std::optional<QString> text) {
            return api->deviceChat({.action = std::move(action),
                                    .deviceId = deviceId,
                                    .generation = std::move(generation),
                                    .tenantId = tenantId,
                                    .text = std::move(text)});
        },
        .role = operatorRole,
        .peerName = name,
        .generation = host.chatGeneration,
        .findGeneration = [api, deviceId, tenantId, kind]() -> QCoro::Task<std::optional<QString>> {
            const QList<MasterDevice> devices = co_await api->listDevices(tenantId, kind);
            for (const MasterDevice& device : devices) {
                if (device.deviceId == deviceId && !device.chatGeneration.isEmpty()) {
                    co_return device.chatGeneration;
                }
            }
            co_return std::nullopt;
        },
    });
    DeviceChatChannel* created = channel.get();
    _chatChannels.emplace(key, std::move(channel));
    created->start();
    return created;
}

void OperatorScreen::_showQueueMessage(const QString& text, std::chrono::milliseconds duration)
{
    if (*_alive && _snackBar) {
        _snackBar->showMessage(text, duration);
    }
}

void OperatorScreen::_openChatFromNotification(const QString& payload)
{
    _pendingChatPayload = payload;
    _tryOpenPendingChatNotification();
}

void OperatorScreen::_tryOpenPendingChatNotificationAfterFrame()
{
    const std::shared_ptr<bool> alive = _alive;
    QTimer::singleShot(0, this, [this, alive] {
        if (*alive) {
            _tryOpenPendingChatNotification();
        }
    });
}

QCoro::Task<void> OperatorScreen::_tryOpenPendingChatNotification()
{
    if (!*_alive || !_pendingChatPayload || _pendingChatPayload == _openingChatPayload) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const QString payload = *_pendingChatPayload;
    const std::optional<ZembraWindowsNotifications::ChatTap> tap = ZembraWindowsNotifications::readChatNotificationPayload(payload);
    if (!tap) {
        _pendingChatPayload.reset();
        co_return;
    }
    const QString& kind = tap->kind;
    const QString& id = tap->id;
    if (kind == QStringLiteral("device")) {
        if (!_hostsLoaded) {
            co_return;
        }
        const auto host = std::find_if(_hosts.begin(), _hosts.end(), [&](const OnlineHost& h) { return h.deviceId == id; });
        _pendingChatPayload.reset();
        // Only a host with a conversation has a chat to open.
        if (host == _hosts.end() || host->chatGeneration.isEmpty() ||
            (tap->generation && *tap->generation != host->chatGeneration)) {
            co_return;
        }
        OnlineHost chosen = *host;
        _openingChatPayload = payload;
        co_await _openQueueChat(std::move(chosen));
        if (*alive) {
            _openingChatPayload.reset();
        }
        co_return;
    }
    if (kind == QStringLiteral("session")) {
        if (!_signaling || id != _sessionId) {
            co_return;
        }
        _pendingChatPayload.reset();
        _openingChatPayload = payload;
        co_await _openSessionChat();
        if (*alive) {
            _openingChatPayload.reset();
        }
        co_return;
    }
    _pendingChatPayload.reset();
}

}  // namespace zembra
