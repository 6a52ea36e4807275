#include "app/services/session/host/remote_control_host.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/host/remote_control_host_support.h"
#include "engine/engine_binding.h"
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"


namespace zembra {

using host_detail::flagText;
using host_detail::statsMaps;

namespace {

const QString kTag = QStringLiteral("reverse-qs");

void logSession(const QString& message)
{
    ZembraDiagnostics::log(kTag, message);
}

void logCleanupFailure(std::exception_ptr error)
{
    ZembraDiagnostics::log(QStringLiteral("reconnect-qs"), QStringLiteral("Peer cleanup failed: ") + errorText(error));
}

// One awaited teardown step: a failure is logged and the teardown goes on, so that the channels and
// the peer are closed and "closed" is reported whatever failed before.
QCoro::Task<void> teardownStep(std::function<QCoro::Task<void>()> step)
{
    try {
        co_await step();
    } catch (...) {
        logCleanupFailure(std::current_exception());
    }
}

// The rectangle the runner injects into, so that a normalised point is the same pixel on both
// sides; none when the runner cannot say, and the whole screen is captured.
std::optional<QRect> displayRect(const Json& bounds)
{
    if (!bounds.is_object()) {
        return std::nullopt;
    }
    const QRect rect(int(json::number(bounds, "x").value_or(0)), int(json::number(bounds, "y").value_or(0)),
                     int(json::number(bounds, "width").value_or(0)), int(json::number(bounds, "height").value_or(0)));
    return rect.isEmpty() ? std::nullopt : std::optional<QRect>(rect);
}

}  // namespace

QString RemoteControlHost::_failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError& state) {
        return state.message();
    } catch (...) {
        return errorText(std::current_exception());
    }
}

RemoteControlHost::RemoteControlHost(Options options)
    : _options(std::move(options)), _wallpaper(std::make_unique<DesktopWallpaperController>())
{
    if (_options.linkClient) {
        _elevatedLinkClient = _options.linkClient->createSiblingClient();
    }
}

RemoteControlHost::~RemoteControlHost()
{
    *_alive = false;
    _stopFrameLoop();
    _stopDesktopVideoStatsPolling();
    _stopIceRoutePolling();
    if (_recovery) {
        _recovery->dispose();
    }
    if (_fileTransferSender) {
        _fileTransferSender->dispose();
    }
    if (_peer) {
        _peer->dispose();
    }
    if (_desktopStream) {
        _desktopStream->dispose();
    }
}

NativeMethodChannel& RemoteControlHost::_native()
{
    if (_options.nativeChannel) {
        return *_options.nativeChannel;
    }
    if (!_ownNativeChannel) {
        EngineHost* host = EngineBinding::host();
        if (!host) {
            throw StateError(QStringLiteral("native program not available"));
        }
        _ownNativeChannel = std::make_unique<NativeMethodChannel>(host->messenger(), QStringLiteral("zembra/macos_receiver"));
    }
    return *_ownNativeChannel;
}

QCoro::Task<Json> RemoteControlHost::_callNative(const char* method, Json arguments)
{
    std::string name = method;
    NativeMethodChannel& channel = _native();
    co_return co_await channel.invokeMethod(std::move(name), std::move(arguments));
}

QCoro::Task<Json> RemoteControlHost::_callNative(const char* method)
{
    Json none;
    co_return co_await _callNative(method, std::move(none));
}

// ---- Start ---------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::start()
{
    auto alive = _alive;
    _setState(RemoteSessionState::connecting);
    if (_options.useMacScreenCapture) {
        co_await _startMacCapture();
    } else {
        co_await _startLinkCapture();
    }
    if (!*alive || _disposed) {
        co_return;
    }
    co_await _refreshTurnIceServers(_iceMode == IceTransportMode::turn);
    if (!*alive || _disposed) {
        co_return;
    }
    const RtcConfiguration configuration =
        RtcConfiguration::fromJson(iceConfigurationForMode(_iceMode, _turnServers));
    std::weak_ptr<bool> weak = _alive;
    _peer = RtcFactory::instance().createPeerConnection(
        configuration,
        {
            .onConnectionState =
                [this, weak](RtcPeerConnectionState state) {
                    if (auto alive = weak.lock(); alive && *alive) {
                        _onConnectionState(state);
                    }
                },
            .onIceCandidate =
                [this, weak](const RtcIceCandidate& candidate) {
                    auto alive = weak.lock();
                    if (!alive || !*alive || _disposed || !_options.signaling) {
                        return;
                    }
                    _sendIceCandidate(*_options.signaling, IceCandidateFields{.candidate = candidate.candidate,
                                                                              .sdpMid = candidate.sdpMid,
                                                                              .sdpMLineIndex = candidate.sdpMLineIndex});
                },
        });
    if (_options.useMacScreenCapture && _desktopStream) {
        _videoSender = _peer->addTrack(_desktopStream->videoTracks().first(), {_desktopStream->id()});
        _preferMacScreenCodec();
    }
    logSession(QStringLiteral("peer created reverseEnabled=%1 mode=%2")
                   .arg(flagText(_reverseFeatureEnabled), name(_iceMode)));
    _createDataChannels();
    _listenSignaling();
    co_await _sendInitialOffer();
}

QCoro::Task<void> RemoteControlHost::_startMacCapture()
{
    auto alive = _alive;
    const Json allowed = co_await _callNative("requestScreenCapture");
    if (!*alive) {
        co_return;
    }
    if (allowed != Json(true)) {
        throw StateError(QStringLiteral(
            "Consenti Registrazione schermo per Zembra nelle Impostazioni di Sistema, poi riconnetti il tecnico."));
    }
    const Json displayId = co_await _callNative("mainDisplayId");
    if (!*alive) {
        co_return;
    }
    _mainDisplayId = displayId.is_number_integer() ? displayId.get<std::int64_t>() : 0;
    std::optional<QRect> area;
    try {
        Json display = *_mainDisplayId;
        const Json bounds = co_await _callNative("mainDisplayBounds", std::move(display));
        area = displayRect(bounds);
    } catch (const MissingPluginError&) {
        // A program without the call: the whole screen, which is its main display.
    }
    if (!*alive) {
        co_return;
    }
    const Json constraints{{"audio", false}, {"video", true}};
    RtcDisplayCaptureOptions capture = RtcDisplayCaptureOptions::fromConstraints(constraints);
    capture.crop = area.value_or(QRect());
    std::shared_ptr<RtcMediaStream> stream = co_await RtcDisplayCapture::capture(capture);
    if (!*alive) {
        stream->dispose();
        co_return;
    }
    if (stream->videoTracks().isEmpty()) {
        stream->dispose();
        throw StateError(QStringLiteral("La condivisione Mac non ha prodotto video."));
    }
    _desktopStream = stream;
}

QCoro::Task<void> RemoteControlHost::_startLinkCapture()
{
    auto alive = _alive;
    ZembraLinkClient* link = _options.linkClient;
    bool reachable = link && co_await link->connect();
    if (!*alive) {
        co_return;
    }
    if (reachable) {
        reachable = (co_await link->ping()).has_value();
        if (!*alive) {
            co_return;
        }
    }
    if (!reachable) {
        _setState(RemoteSessionState::failed);
        throw StateError(QStringLiteral("Servizio Quenzo_link non disponibile."));
    }
    _monitors = co_await link->listMonitors();
    if (!*alive) {
        co_return;
    }
    ZembraDiagnostics::log(QStringLiteral("desktop-video"),
                           QStringLiteral("experimental compile enabled=false detectedMonitors=%1 requestedMonitor=%2")
                               .arg(_monitors.size())
                               .arg(_currentMonitorIndex));
    const LinkStartCaptureOptions monitor{.monitor = _currentMonitorIndex};
    const bool capturing = co_await link->startCapture(monitor);
    if (!*alive) {
        co_return;
    }
    if (!capturing) {
        throw StateError(QStringLiteral("Cattura dello schermo non avviata."));
    }
}

void RemoteControlHost::_createDataChannels()
{
    for (const SessionDataChannel& spec : sessionDataChannels()) {
        const RtcDataChannelInit init{.ordered = spec.ordered,
                                      .maxRetransmits = spec.maxRetransmits,
                                      .protocol = spec.protocol,
                                      .negotiated = spec.negotiated};
        std::shared_ptr<RtcDataChannel> channel = _peer->createDataChannel(spec.label, init);
        if (spec.label == QLatin1String(kFramesChannel)) {
            _framesChannel = channel;
        } else if (spec.label == QLatin1String(kRelayFramesChannel)) {
            _relayFramesChannel = channel;
        } else if (spec.label == QLatin1String(kControlChannel)) {
            _controlChannel = channel;
            std::weak_ptr<bool> weak = _alive;
            channel->setCallbacks({
                .onStateChange =
                    [this, weak](RtcDataChannelState state) {
                        if (auto alive = weak.lock(); alive && *alive) {
                            _onControlChannelState(state);
                        }
                    },
                .onMessage =
                    [this, weak](const RtcDataChannelMessage& message) {
                        if (auto alive = weak.lock(); alive && *alive) {
                            _onControlMessage(message);
                        }
                    },
            });
        } else if (spec.label == QLatin1String(kFileTransferChannel)) {
            _fileTransferChannel = channel;
            auto onIncoming = _options.onIncomingFile;
            if (!onIncoming) {
                onIncoming = [](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> {
                    co_return std::nullopt;
                };
            }
            _fileTransferHost =
                std::make_unique<PeerFileTransferHost>(*channel, std::move(onIncoming), _options.onFileTransferProgress,
                                                       _options.partFiles);
        } else if (spec.label == QLatin1String(kFileTransferReturnChannel)) {
            _fileTransferReturnChannel = channel;
            _fileTransferSender = std::make_unique<PeerFileTransferSender>(*channel, _options.onFileTransferProgress);
        }
    }
}

QCoro::Task<void> RemoteControlHost::_sendInitialOffer()
{
    auto alive = _alive;
    const std::optional<QString> sdp = co_await _makeLocalDescription(QStringLiteral("offer"));
    if (!*alive || _disposed) {
        co_return;
    }
    if (!sdp || sdp->isEmpty()) {
        throw StateError(QStringLiteral("Initial QS offer has no SDP."));
    }
    logSession(QStringLiteral("initial offer created reverseEnabled=%1 videoSections=%2")
                   .arg(flagText(_reverseFeatureEnabled))
                   .arg(_countVideoSections(*sdp)));
    co_await _options.signaling->sendDescription(QStringLiteral("offer"), *sdp);
    if (!*alive) {
        co_return;
    }
    logSession(QStringLiteral("initial offer sent"));
}

QCoro::Task<std::optional<QString>> RemoteControlHost::_makeLocalDescription(QString type)
{
    auto alive = _alive;
    const RtcOfferOptions offerOptions;
    RtcSessionDescription description;
    if (type == QStringLiteral("offer")) {
        description = co_await _peer->createOffer(offerOptions);
    } else {
        description = co_await _peer->createAnswer();
    }
    if (!*alive || _disposed) {
        co_return std::nullopt;
    }
    RtcSessionDescription adjusted = _desktopVideoDescription(std::move(description));
    co_await _peer->setLocalDescription(std::move(adjusted));
    if (!*alive || _disposed) {
        co_return std::nullopt;
    }
    const std::optional<RtcSessionDescription> local = _peer->localDescription();
    co_return local ? std::optional<QString>(local->sdp) : std::nullopt;
}

// ---- States --------------------------------------------------------------------------------

void RemoteControlHost::_onConnectionState(RtcPeerConnectionState state)
{
    if (_disposed) {
        return;
    }
    logSession(QStringLiteral("peer connection state=") + rtcName(state));
    switch (state) {
    case RtcPeerConnectionState::connected:
        if (_state == RemoteSessionState::connected) {
            return;
        }
        _recoveryObject().recovered();
        _setState(RemoteSessionState::connected);
        tryAutomaticMacRemoteInput();
        _startConnectedSession();
        return;
    case RtcPeerConnectionState::failed:
    case RtcPeerConnectionState::disconnected:
        _stopIceRoutePolling();
        _stopFrameLoop();
        // Outage samples would count as a degraded or stalled encoder and reduce the load for nothing.
        _stopDesktopVideoStatsPolling();
        if (!_options.useMacScreenCapture && _options.linkClient) {
            _options.linkClient->releasePressedInputs();
        }
        _setDesktopWallpaperSuppressed(false);
        _recoveryObject().begin();
        _setState(RemoteSessionState::reconnecting);
        return;
    case RtcPeerConnectionState::closed:
        _recoveryObject().recovered();
        _stopIceRoutePolling();
        _stopFrameLoop();
        _stopDesktopVideoStatsPolling();
        _restoreDesktopWallpaper();
        _setState(RemoteSessionState::closed);
        return;
    default:
        return;
    }
}

void RemoteControlHost::_setState(RemoteSessionState state)
{
    _state = state;
    if (_options.useMacScreenCapture && state != RemoteSessionState::connecting &&
        state != RemoteSessionState::connected) {
        disableMacRemoteInput();
    }
    if (_options.onState) {
        _options.onState(state);
    }
}

void RemoteControlHost::_onControlChannelState(RtcDataChannelState state)
{
    logSession(QStringLiteral("local control channel state=") + rtcName(state));
    if (state == RtcDataChannelState::open) {
        _sendHostCapabilities();
        tryAutomaticMacRemoteInput();
    } else if (_options.useMacScreenCapture) {
        disableMacRemoteInput();
    }
}

PeerConnectionRecovery& RemoteControlHost::_recoveryObject()
{
    if (!_recovery) {
        std::weak_ptr<bool> weak = _alive;
        _recovery = std::make_unique<PeerConnectionRecovery>(PeerConnectionRecovery::Options{
            .onTimeout =
                [this, weak] {
                    auto alive = weak.lock();
                    if (!alive || !*alive || _disposed) {
                        return;
                    }
                    ZembraDiagnostics::log(QStringLiteral("reconnect-qs"), QStringLiteral("Recovery timed out after 120s"));
                    _setState(RemoteSessionState::failed);
                },
            .timers = _options.timers,
        });
    }
    return *_recovery;
}

QCoro::Task<void> RemoteControlHost::_startConnectedSession()
{
    auto alive = _alive;
    if (!_connectedAndAlive()) {
        co_return;
    }
    if (!_viewerReady) {
        _openPreviewWindow();
    }
    co_await _setDesktopWallpaperSuppressed(!_wallpaperVisible);
    if (!*alive || !_connectedAndAlive()) {
        co_return;
    }
    if (_videoSender) {
        co_await _refreshVideoSender();
        if (!*alive || !_connectedAndAlive()) {
            co_return;
        }
    }
    _sendHostCapabilities();
    _startHostIceRoutePolling();
    if (_desktopStream) {
        _startDesktopVideoStatsPolling();
    }
    _startFrameLoop();
}

// ---- Signalling ----------------------------------------------------------------------------

void RemoteControlHost::_enqueueSignaling(std::function<QCoro::Task<void>()> job)
{
    // Each job catches its own failures, so the chain goes on with the next one.
    _signalingChain.enqueue(std::move(job));
}

void RemoteControlHost::_listenSignaling()
{
    std::weak_ptr<bool> weak = _alive;
    _signalingSubscriptions.push_back(_options.signaling->onCandidate([this, weak](const Json& map) {
        auto alive = weak.lock();
        if (!alive || !*alive) {
            return;
        }
        IceCandidateFields candidate;
        try {
            candidate = _candidateFromMap(map);
        } catch (const std::exception& error) {
            logSession(QStringLiteral("ICE candidate handling failed: ") + errorText(error));
            return;
        }
        _enqueueSignaling([this, weak, candidate]() -> QCoro::Task<void> {
            auto alive = weak.lock();
            if (!alive || !*alive) {
                co_return;
            }
            co_await _handleRemoteCandidate(candidate);
        });
    }));
    _signalingSubscriptions.push_back(
        _options.signaling->onDescription([this, weak](const QString& sdp, const QString& type) {
            auto alive = weak.lock();
            if (!alive || !*alive) {
                return;
            }
            _enqueueSignaling([this, weak, sdp, type]() -> QCoro::Task<void> {
                auto alive = weak.lock();
                if (!alive || !*alive) {
                    co_return;
                }
                try {
                    co_await _handleRemoteDescription(type, sdp);
                } catch (...) {
                    logSession(QStringLiteral("signaling queue failed: ") + errorText(std::current_exception()));
                }
            });
        }));
}

QCoro::Task<void> RemoteControlHost::_handleRemoteCandidate(IceCandidateFields fields)
{
    if (!_peer || _disposed) {
        co_return;
    }
    RtcIceCandidate candidate{.candidate = fields.candidate.value_or(QString()),
                              .sdpMid = fields.sdpMid,
                              .sdpMLineIndex = fields.sdpMLineIndex};
    if (!_remoteDescriptionApplied) {
        _pendingRemoteCandidates.push_back(std::move(candidate));
        co_return;
    }
    try {
        co_await _peer->addIceCandidate(std::move(candidate));
    } catch (...) {
        logSession(QStringLiteral("ICE candidate handling failed: ") + errorText(std::current_exception()));
    }
}

QCoro::Task<void> RemoteControlHost::_applyRemoteDescription(RtcSessionDescription description)
{
    auto alive = _alive;
    RtcSessionDescription adjusted = _desktopVideoDescription(std::move(description));
    co_await _peer->setRemoteDescription(std::move(adjusted));
    if (!*alive || _disposed) {
        co_return;
    }
    // Only a description that was applied lets candidates through; one that failed leaves the
    // previous one in force, and the candidates go on as before.
    _remoteDescriptionApplied = true;
    co_await _applyPendingRemoteCandidates();
}

QCoro::Task<void> RemoteControlHost::_handleRemoteDescription(QString type, QString sdp)
{
    auto alive = _alive;
    if (_disposed || !_peer) {
        co_return;
    }
    logSession(QStringLiteral("received SDP type=%1 videoSections=%2").arg(type).arg(_countVideoSections(sdp)));
    std::optional<QString> failure;
    try {
        if (type == QStringLiteral("answer")) {
            RtcSessionDescription answer{.type = type, .sdp = sdp};
            co_await _applyRemoteDescription(std::move(answer));
            if (!*alive || _disposed) {
                co_return;
            }
            logSession(QStringLiteral("remote answer applied"));
            if (_pendingCodecChange) {
                _pendingCodecChange->offerAnswered = true;
                _publishDesktopVideoStats();
            }
        } else if (type == QStringLiteral("offer")) {
            if (_pendingCodecChange) {
                co_await _failDesktopCodecChange(QStringLiteral("Cambio codec interrotto da una nuova negoziazione."));
                if (!*alive || _disposed) {
                    co_return;
                }
            }
            RtcSessionDescription offer{.type = type, .sdp = sdp};
            co_await _applyRemoteDescription(std::move(offer));
            if (!*alive || _disposed) {
                co_return;
            }
            const std::optional<QString> answer = co_await _makeLocalDescription(QStringLiteral("answer"));
            if (!*alive || _disposed) {
                co_return;
            }
            if (!answer || answer->isEmpty()) {
                throw StateError(QStringLiteral("Renegotiation answer has no SDP."));
            }
            logSession(QStringLiteral("answer created videoSections=%1").arg(_countVideoSections(*answer)));
            co_await _options.signaling->sendDescription(QStringLiteral("answer"), *answer);
            if (!*alive) {
                co_return;
            }
            logSession(QStringLiteral("answer sent"));
        }
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure && *alive) {
        logSession(QStringLiteral("SDP handling failed: ") + *failure);
        if (_pendingCodecChange) {
            QString text = QStringLiteral("Negoziazione codec fallita: ") + *failure;
            co_await _failDesktopCodecChange(std::move(text));
        }
    }
}

QCoro::Task<void> RemoteControlHost::_applyPendingRemoteCandidates()
{
    auto alive = _alive;
    const std::vector<RtcIceCandidate> waiting = std::exchange(_pendingRemoteCandidates, {});
    // One candidate the layer refuses must not cost the others or the answer that brought them.
    for (const RtcIceCandidate& candidate : waiting) {
        try {
            co_await _peer->addIceCandidate(candidate);
        } catch (...) {
            if (*alive) {
                logSession(QStringLiteral("ICE candidate handling failed: ") + errorText(std::current_exception()));
            }
        }
        if (!*alive || _disposed) {
            co_return;
        }
    }
}

// ---- Route and TURN ------------------------------------------------------------------------

void RemoteControlHost::_startHostIceRoutePolling()
{
    _stopIceRoutePolling();
    _routeTimer = std::make_unique<QTimer>();
    _routeTimer->setInterval(kRoutePollInterval);
    QObject::connect(_routeTimer.get(), &QTimer::timeout, [this] { _refreshHostIceRoute(); });
    _routeTimer->start();
    _refreshHostIceRoute();
}

void RemoteControlHost::_stopIceRoutePolling()
{
    _routeTimer.reset();
}

QCoro::Task<void> RemoteControlHost::_refreshHostIceRoute()
{
    auto alive = _alive;
    if (!_peer || !_connectedAndAlive() || _routeRefreshInFlight) {
        co_return;
    }
    _routeRefreshInFlight = true;
    try {
        const QList<RtcStatsReport> reports = co_await _peer->getStats();
        if (!*alive) {
            co_return;
        }
        if (_connectedAndAlive()) {
            const IceTransportRoute route = inferIceTransportRoute(statsMaps(reports));
            const bool changed = route != _route;
            _route = route;
            co_await _onRouteChanged(changed);
            if (!*alive) {
                co_return;
            }
        }
    } catch (...) {
        if (!*alive) {
            co_return;
        }
        ZembraDiagnostics::log(QStringLiteral("desktop-video"),
                               QStringLiteral("host ICE/profile update failed: ") + errorText(std::current_exception()));
    }
    _routeRefreshInFlight = false;
}

QCoro::Task<void> RemoteControlHost::_refreshTurnIceServers(bool required)
{
    auto alive = _alive;
    if (!_options.turnIceServersLoader) {
        if (required) {
            throw StateError(QStringLiteral("Credenziali TURN non disponibili per la sessione."));
        }
        co_return;
    }
    try {
        std::optional<std::vector<Json>> servers = co_await _options.turnIceServersLoader();
        if (!*alive) {
            co_return;
        }
        if (required && (!servers || servers->empty())) {
            throw StateError(QStringLiteral("Il backend non ha restituito server TURN."));
        }
        if (servers) {
            _turnServers = std::move(*servers);
        }
    } catch (...) {
        if (required) {
            throw;
        }
        // An optional reload that failed keeps the servers the session has: dropping them would
        // leave "automatic" without its relay for no reason.
    }
}

// ---- Teardown ------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::dispose()
{
    auto alive = _alive;
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    if (_mainDisplayId) {
        // Named first: GCC 12 mishandles temporaries made inside a co_await operand.
        std::function<QCoro::Task<void>()> revoke = [this] { return disableMacRemoteInput(); };
        co_await teardownStep(std::move(revoke));
        if (!*alive) {
            co_return;
        }
    }
    _stopFrameLoop();
    _stopDesktopVideoStatsPolling();
    _stopIceRoutePolling();
    if (_frameCompletion) {
        Completer<void> frame = *_frameCompletion;
        co_await frame;
        if (!*alive) {
            co_return;
        }
    }
    if (_pendingCodecChange) {
        _pendingCodecChange->timeout.reset();
        _pendingCodecChange.reset();
    }
    if (_recovery) {
        _recovery->dispose();
    }
    _reverseTransitionRunning = true;
    _normalInputAllowed = false;
    _reverseInputEnabled = false;
    if (!_options.useMacScreenCapture && _options.linkClient) {
        std::function<QCoro::Task<void>()> release = [this]() -> QCoro::Task<void> {
            co_await _options.linkClient->releasePressedInputs();
        };
        co_await teardownStep(std::move(release));
        if (!*alive) {
            co_return;
        }
    }
    _stopFrameLoop();
    _stopDesktopVideoStatsPolling();
    _stopIceRoutePolling();
    std::function<QCoro::Task<void>()> stopTrack = [this] { return _stopDesktopVideoTrack(); };
    co_await teardownStep(std::move(stopTrack));
    if (!*alive) {
        co_return;
    }
    for (EventSubscription& subscription : _signalingSubscriptions) {
        subscription.cancel();
    }
    _signalingSubscriptions.clear();
    co_await _closePeer();
    if (!*alive) {
        co_return;
    }
    if (!_options.useMacScreenCapture && _options.linkClient) {
        try {
            co_await _options.linkClient->stopCapture();
        } catch (...) {
        }
        if (!*alive) {
            co_return;
        }
    }
    co_await _restoreDesktopWallpaper();
    if (!*alive) {
        co_return;
    }
    if (_elevatedLinkClient) {
        std::function<QCoro::Task<void>()> disconnect = [this] { return _elevatedLinkClient->disconnect(); };
        co_await teardownStep(std::move(disconnect));
        if (!*alive) {
            co_return;
        }
    }
    _setState(RemoteSessionState::closed);
}

QCoro::Task<void> RemoteControlHost::_closePeer()
{
    auto alive = _alive;
    // Every step runs on its own: a failing one must not leave the connection open, or the viewer
    // would stay connected to a host that is gone.
    auto attempt = [](const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            logCleanupFailure(std::current_exception());
        }
    };
    if (_fileTransferHost) {
        std::function<QCoro::Task<void>()> disposeHost = [this] { return _fileTransferHost->dispose(); };
        co_await teardownStep(std::move(disposeHost));
        if (!*alive) {
            co_return;
        }
    }
    attempt([this] {
        if (_fileTransferSender) {
            _fileTransferSender->dispose();
        }
    });
    for (const auto* channel :
         {&_framesChannel, &_relayFramesChannel, &_controlChannel, &_fileTransferChannel, &_fileTransferReturnChannel}) {
        attempt([channel] {
            if (*channel) {
                (*channel)->close();
            }
        });
    }
    attempt([this] {
        if (_peer) {
            _peer->close();
        }
    });
    attempt([this] {
        if (_peer) {
            _peer->dispose();
        }
    });
}

// ---- Wallpaper -----------------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::_setDesktopWallpaperSuppressed(bool suppressed)
{
    if (suppressed && _keepWallpaperRestored) {
        co_return;
    }
    try {
        co_await _wallpaper->setSuppressed(suppressed);
    } catch (...) {
        ZembraDiagnostics::print(QStringLiteral("Zembra desktop wallpaper update error: ") +
                                 errorText(std::current_exception()));
    }
}

QCoro::Task<void> RemoteControlHost::_restoreDesktopWallpaper()
{
    try {
        co_await _wallpaper->dispose();
    } catch (...) {
        ZembraDiagnostics::print(QStringLiteral("Zembra desktop wallpaper restore error: ") +
                                 errorText(std::current_exception()));
    }
}

QCoro::Task<void> RemoteControlHost::prepareForWindowsRestart()
{
    _keepWallpaperRestored = true;
    co_await _wallpaper->dispose();
}

// ---- Files ---------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::sendFileToRemote(PeerFileByteStream bytes, QString name, qint64 sizeBytes)
{
    if (!_fileTransferSender) {
        throw StateError(QStringLiteral("Canale per l’invio file non disponibile."));
    }
    co_await _fileTransferSender->sendFile(std::move(bytes), std::move(name), sizeBytes);
}

}  // namespace zembra
