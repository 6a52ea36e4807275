#include "app/services/session/viewer/remote_control_viewer.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "app/services/session/viewer/remote_control_viewer_log.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_factory.h"

namespace zembra {

using namespace viewer_log;

namespace {

std::vector<Json> reportMaps(const QList<RtcStatsReport>& reports)
{
    std::vector<Json> maps;
    maps.reserve(reports.size());
    for (const auto& report : reports) {
        maps.push_back(report.toJson());
    }
    return maps;
}

RtcIceCandidate rtcCandidate(const IceCandidateFields& fields)
{
    return RtcIceCandidate{
        .candidate = fields.candidate.value_or(QString()), .sdpMid = fields.sdpMid, .sdpMLineIndex = fields.sdpMLineIndex};
}

}  // namespace

std::vector<std::shared_ptr<RtcDataChannel>> RemoteControlViewer::Channels::all() const
{
    std::vector<std::shared_ptr<RtcDataChannel>> list;
    for (const auto& channel : {frames, relayFrames, control, fileTransfer, fileTransferReturn, reverseFrames}) {
        if (channel) {
            list.push_back(channel);
        }
    }
    return list;
}

RemoteControlViewer::RemoteControlViewer(Options options)
    : _options(std::move(options)),
      _signaling(*_options.signaling),
      _channels(std::make_unique<Channels>()),
      _iceMode(_options.iceMode),
      _requestIds(_options.nowMicros)
{
}

RemoteControlViewer::~RemoteControlViewer()
{
    *_alive = false;
    if (_recovery) {
        _recovery->dispose();
    }
    for (const auto& channel : _channels->all()) {
        channel->setCallbacks({});
    }
    _fileSender.reset();
    _fileHost.reset();
    if (_pc) {
        _pc->dispose();
    }
}

void RemoteControlViewer::_setState(RemoteSessionState state)
{
    _state = state;
    if (_options.onState) {
        _options.onState(state);
    }
}

// ---- Start ---------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlViewer::start()
{
    const auto alive = _alive;
    _setState(RemoteSessionState::connecting);
    co_await _refreshTurnIceServers(_iceMode == IceTransportMode::turn);
    if (!*alive || _disposed) {
        co_return;
    }
    const auto configuration = RtcConfiguration::fromJson(iceConfigurationForMode(_iceMode, _turnServers));
    RtcPeerConnection::Callbacks callbacks{
        .onConnectionState = [this](RtcPeerConnectionState state) { _onConnectionState(state); },
        .onIceConnectionState = {},
        .onIceGatheringState = {},
        .onSignalingState = {},
        .onIceCandidate = [this](const RtcIceCandidate& candidate) { _onLocalCandidate(candidate); },
        .onTrack = [this](const RtcTrackEvent& event) { _onTrack(event); },
        .onDataChannel = [this](std::shared_ptr<RtcDataChannel> channel) { _onDataChannel(std::move(channel)); },
    };
    _pc = RtcFactory::instance().createPeerConnection(configuration, std::move(callbacks));
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("peer created mode=") + name(_iceMode));

    _descriptionSubscription = _signaling.onDescription([this](const QString& sdp, const QString& type) {
        _chain([this, sdp, type] { return _handleRemoteDescription(sdp, type); });
    });
    _candidateSubscription = _signaling.onCandidate([this](const Json& candidate) {
        _chain([this, candidate] { return _handleRemoteCandidate(candidate); });
    });
}

QCoro::Task<void> RemoteControlViewer::_refreshTurnIceServers(bool required)
{
    const auto alive = _alive;
    try {
        auto servers = co_await _options.turnIceServersLoader();
        if (!*alive) {
            co_return;
        }
        if (servers.empty() && required) {
            throw StateError(QStringLiteral("Il backend non ha restituito server TURN."));
        }
        _turnServers = std::move(servers);
    } catch (...) {
        if (required) {
            throw;
        }
        // An optional reload that failed keeps the servers the session has: dropping them would
        // take the relay from "automatic" over a backend hiccup.
    }
}

void RemoteControlViewer::_onLocalCandidate(const RtcIceCandidate& candidate)
{
    if (_disposed) {
        return;
    }
    IceCandidateFields fields{
        .candidate = candidate.candidate, .sdpMid = candidate.sdpMid, .sdpMLineIndex = candidate.sdpMLineIndex};
    _sendIceCandidate(_signaling, std::move(fields));
}

// ---- Data channels -------------------------------------------------------------------------

void RemoteControlViewer::_onDataChannel(std::shared_ptr<RtcDataChannel> channel)
{
    if (_disposed) {
        return;
    }
    const QString label = channel->label();
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote data channel label=") + label);
    RtcDataChannel* raw = channel.get();
    if (label == QLatin1String(kFramesChannel)) {
        _channels->frames = channel;
        raw->setCallbacks({.onStateChange = {},
                           .onMessage =
                               [this](const RtcDataChannelMessage& message) {
                                   if (!_disposed && !_relayFramesInUse) {
                                       _deliverFrame(_framesAssembler, message, _options.onFrame);
                                   }
                               },
                           .onBufferedAmountLow = {}});
    } else if (label == QLatin1String(kRelayFramesChannel)) {
        _channels->relayFrames = channel;
        raw->setCallbacks({.onStateChange =
                               [this](RtcDataChannelState state) {
                                   if (state == RtcDataChannelState::closed) {
                                       _relayFramesInUse = false;
                                   }
                               },
                           .onMessage = [this](const RtcDataChannelMessage& message) { _onRelayFramesMessage(message); },
                           .onBufferedAmountLow = {}});
    } else if (label == QLatin1String(kReverseFramesChannel)) {
        _channels->reverseFrames = channel;
        raw->setCallbacks(
            {.onStateChange =
                 [](RtcDataChannelState state) {
                     ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote reverse_frames state=") + rtcName(state));
                 },
             .onMessage = [this](const RtcDataChannelMessage& message) { _onReverseFramesMessage(message); },
             .onBufferedAmountLow = {}});
    } else if (label == QLatin1String(kControlChannel)) {
        _channels->control = channel;
        raw->setCallbacks({.onStateChange = [this](RtcDataChannelState state) { _onControlChannelState(state); },
                           .onMessage = [this](const RtcDataChannelMessage& message) { _onControlMessage(message); },
                           .onBufferedAmountLow = {}});
        if (raw->state() == RtcDataChannelState::open) {
            _announceToHost();
        }
    } else if (label == QLatin1String(kFileTransferChannel)) {
        _channels->fileTransfer = channel;
        _fileSender = std::make_unique<PeerFileTransferSender>(*raw, _options.onFileTransferProgress,
                                                               [this](RtcDataChannelState state) {
                                                                   if (!_disposed && _options.onFileChannelReady) {
                                                                       _options.onFileChannelReady(
                                                                           state == RtcDataChannelState::open);
                                                                   }
                                                               });
        if (_options.onFileChannelReady) {
            _options.onFileChannelReady(raw->state() == RtcDataChannelState::open);
        }
    } else if (label == QLatin1String(kFileTransferReturnChannel)) {
        _channels->fileTransferReturn = channel;
        _fileHost = std::make_unique<PeerFileTransferHost>(*raw, _options.onIncomingFile, _options.onFileTransferProgress,
                                                           _options.partFiles);
    }
}

void RemoteControlViewer::_onControlChannelState(RtcDataChannelState state)
{
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote control state=") + rtcName(state));
    if (!_disposed && state == RtcDataChannelState::open) {
        _announceToHost();
    }
}

void RemoteControlViewer::_announceToHost()
{
    _sendControlMessage(viewer_message::desktopVideoFallbackSupport());
    if (_desktopVideoReadyPending) {
        notifyDesktopVideoReady();
    }
}

void RemoteControlViewer::_deliverFrame(RemoteFrameAssembler& assembler, const RtcDataChannelMessage& message,
                                        const std::function<void(const RemoteFrame&)>& deliver)
{
    try {
        if (auto frame = assembler.add(message); frame && deliver) {
            deliver(*frame);
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra viewer frame error: ") + errorText(error));
    }
}

void RemoteControlViewer::_onRelayFramesMessage(const RtcDataChannelMessage& message)
{
    if (_disposed) {
        return;
    }
    if (!_jpegFallbackActive && (_route == IceTransportRoute::stun || _route == IceTransportRoute::direct)) {
        return;
    }
    if (!_relayFramesInUse) {
        _framesAssembler.reset();
        _relayFramesInUse = true;
    }
    _deliverFrame(_relayFramesAssembler, message, _options.onFrame);
}

void RemoteControlViewer::_onReverseFramesMessage(const RtcDataChannelMessage& message)
{
    if (_disposed) {
        return;
    }
    ++_reverseFramesReceived;
    if (_reverseFramesReceived == 1 || _reverseFramesReceived % 50 == 0) {
        const qsizetype length = message.binary ? message.data.size() : message.text().size();
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("reverse_frames messages=%1 bytes=%2")
                                                .arg(_reverseFramesReceived)
                                                .arg(length));
    }
    _deliverFrame(_reverseFramesAssembler, message, _options.onReverseFrame);
}

// ---- Connection ----------------------------------------------------------------------------

void RemoteControlViewer::_onConnectionState(RtcPeerConnectionState state)
{
    if (_disposed) {
        return;
    }
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("peer connection state=") + rtcName(state));
    switch (state) {
    case RtcPeerConnectionState::connected:
        if (_recovery) {
            _recovery->recovered();
        }
        _restartInProgress = false;
        _startRoutePolling();
        _setState(RemoteSessionState::connected);
        break;
    case RtcPeerConnectionState::disconnected:
    case RtcPeerConnectionState::failed:
        _stopRoutePolling();
        if (!_recovery) {
            _recovery = std::make_unique<PeerConnectionRecovery>(PeerConnectionRecovery::Options{
                .onTimeout =
                    [this] {
                        if (_disposed) {
                            return;
                        }
                        ZembraDiagnostics::log(kTagReconnect, QStringLiteral("Recovery timed out after 120s"));
                        _setState(RemoteSessionState::failed);
                    },
                .retry = [this] { return _recoveryRetry(); },
                .timers = _options.timers,
            });
        }
        _recovery->begin();
        _setState(RemoteSessionState::reconnecting);
        break;
    case RtcPeerConnectionState::closed:
        if (_recovery) {
            _recovery->recovered();
        }
        _stopRoutePolling();
        _setState(RemoteSessionState::closed);
        break;
    default:
        break;
    }
}

QCoro::Task<void> RemoteControlViewer::_recoveryRetry()
{
    const auto alive = _alive;
    try {
        SerialChain::Job restart = [this] { return _restartIce(); };
        co_await _runOnChain(std::move(restart));
    } catch (const std::exception& error) {
        if (*alive) {
            ZembraDiagnostics::log(kTagReconnect,
                                   QStringLiteral("Signaling queue recovered after failed ICE retry: ") + errorText(error));
        }
        throw;
    }
}

void RemoteControlViewer::_onTrack(const RtcTrackEvent& event)
{
    if (_disposed || !event.track || event.track->kind() != RtcMediaKind::video) {
        return;
    }
    const QString trackId = event.track->id();
    const auto first = event.streams.isEmpty() ? nullptr : event.streams.first();
    if (_screenStream && first && first->id() == _screenStream->id()) {
        for (const auto& track : _screenStream->tracks()) {
            if (track->id() == trackId) {
                return;
            }
        }
    }
    auto stream = first ? first
                        : std::make_shared<RtcMediaStream>(QStringLiteral("zembra-screen-") + trackId,
                                                           QList<std::shared_ptr<RtcMediaStreamTrack>>{event.track});
    _screenStream = stream;
    if (_options.onScreenStream) {
        _options.onScreenStream(stream);
    }
}

// ---- Signalling ----------------------------------------------------------------------------

void RemoteControlViewer::_chain(SerialChain::Job job)
{
    const auto alive = _alive;
    _signalingChain.enqueue([alive, job = std::move(job)]() -> QCoro::Task<void> {
        if (!*alive) {
            co_return;
        }
        co_await job();
    });
}

QCoro::Task<void> RemoteControlViewer::_runOnChain(SerialChain::Job job)
{
    const auto alive = _alive;
    SerialChain::Job guarded = [alive, job = std::move(job)]() -> QCoro::Task<void> {
        if (!*alive) {
            co_return;
        }
        co_await job();
    };
    co_await _signalingChain.enqueue(std::move(guarded));
}

RtcSignalingState RemoteControlViewer::_signalingState() const
{
    return _pc->signalingState().value_or(_pc->cachedSignalingState());
}

QCoro::Task<void> RemoteControlViewer::_sendDescription(QString type, QString sdp)
{
    co_await _signaling.sendDescription(std::move(type), std::move(sdp));
}

QCoro::Task<QString> RemoteControlViewer::_setLocalAndReadBack(RtcSessionDescription description)
{
    const auto alive = _alive;
    co_await _pc->setLocalDescription(std::move(description));
    if (!*alive || !_pc) {
        co_return QString();
    }
    const auto local = _pc->localDescription();
    co_return local ? local->sdp : QString();
}

QCoro::Task<void> RemoteControlViewer::_handleRemoteCandidate(Json candidate)
{
    const auto alive = _alive;
    if (_disposed || !_pc) {
        co_return;
    }
    try {
        auto rtc = rtcCandidate(_candidateFromMap(candidate));
        if (!_remoteDescriptionApplied) {
            _queuedCandidates.push_back(std::move(rtc));
            co_return;
        }
        co_await _pc->addIceCandidate(std::move(rtc));
    } catch (const std::exception& error) {
        if (*alive) {
            ZembraDiagnostics::log(kTagReconnect, QStringLiteral("Remote ICE failed: ") + errorText(error));
        }
    }
}

QCoro::Task<void> RemoteControlViewer::_applyRemoteDescription(RtcSessionDescription description)
{
    const auto alive = _alive;
    co_await _pc->setRemoteDescription(std::move(description));
    if (!*alive || _disposed) {
        co_return;
    }
    // Marked only once the set succeeded: a failed one must not park later candidates.
    _remoteDescriptionApplied = true;
    co_await _applyQueuedCandidates();
}

QCoro::Task<void> RemoteControlViewer::_applyQueuedCandidates()
{
    const auto alive = _alive;
    auto queued = std::exchange(_queuedCandidates, {});
    for (auto& candidate : queued) {
        if (!*alive || _disposed) {
            co_return;
        }
        try {
            co_await _pc->addIceCandidate(std::move(candidate));
        } catch (const std::exception& error) {
            if (*alive) {
                ZembraDiagnostics::log(kTagReconnect, QStringLiteral("Remote ICE failed: ") + errorText(error));
            }
        }
    }
}

QCoro::Task<void> RemoteControlViewer::_handleRemoteDescription(QString sdp, QString type)
{
    const auto alive = _alive;
    if (!_pc || _disposed) {
        co_return;
    }
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote SDP handling type=%1 videoSections=%2")
                                            .arg(type)
                                            .arg(_countVideoSections(sdp)));
    try {
        if (type == QLatin1String("answer")) {
            if (_signalingState() == RtcSignalingState::stable) {
                // No offer of ours is waiting, so this answers one we replaced, and the answer applied
                // before it may have answered an older offer than the host did last: the two ends
                // would hold different ICE credentials and no check could pass. A new restart makes
                // them agree.
                ZembraDiagnostics::log(kTagReconnect, QStringLiteral("late answer ignored, restarting ICE"));
                co_await _restartIce();
                co_return;
            }
            RtcSessionDescription answer{.type = type, .sdp = sdp};
            co_await _applyRemoteDescription(std::move(answer));
            if (!*alive || _disposed) {
                co_return;
            }
            ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote answer applied"));
            _restartInProgress = false;
        } else if (type == QLatin1String("offer")) {
            if (_answeredOfferSdps.contains(sdp)) {
                co_return;
            }
            const auto signalingState = _signalingState();
            if (signalingState == RtcSignalingState::haveRemoteOffer) {
                co_return;
            }
            if (signalingState == RtcSignalingState::haveLocalOffer) {
                RtcSessionDescription rollback{.type = QStringLiteral("rollback"), .sdp = {}};
                co_await _pc->setLocalDescription(std::move(rollback));
                if (!*alive || _disposed) {
                    co_return;
                }
            }
            RtcSessionDescription offer{.type = type, .sdp = sdp};
            co_await _applyRemoteDescription(std::move(offer));
            if (!*alive || _disposed) {
                co_return;
            }
            auto answer = co_await _pc->createAnswer();
            if (!*alive || _disposed) {
                co_return;
            }
            const QString answerSdp = co_await _setLocalAndReadBack(std::move(answer));
            if (!*alive || _disposed) {
                co_return;
            }
            if (answerSdp.isEmpty()) {
                throw StateError(QStringLiteral("Remote offer answer has no SDP."));
            }
            co_await _sendDescription(QStringLiteral("answer"), answerSdp);
            if (!*alive || _disposed) {
                co_return;
            }
            // Only an offer whose answer went out counts as answered: a resend after a failure is answered.
            _answeredOfferSdps.insert(sdp);
            ZembraDiagnostics::log(kTagReverse,
                                   QStringLiteral("answer sent videoSections=%1").arg(_countVideoSections(answerSdp)));
        }
    } catch (const std::exception& error) {
        if (!*alive) {
            co_return;
        }
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("remote SDP handling failed: ") + errorText(error));
        ZembraDiagnostics::print(QStringLiteral("Zembra viewer signaling error: ") + errorText(error));
    }
}

// ---- ICE restart and mode change -----------------------------------------------------------

QCoro::Task<void> RemoteControlViewer::_restartIce()
{
    const auto alive = _alive;
    if (_disposed || !_pc || _restartInProgress) {
        co_return;
    }
    _restartInProgress = true;
    try {
        const auto signalingState = _signalingState();
        if (signalingState == RtcSignalingState::haveLocalOffer) {
            RtcSessionDescription rollback{.type = QStringLiteral("rollback"), .sdp = {}};
            co_await _pc->setLocalDescription(std::move(rollback));
            if (!*alive || _disposed) {
                co_return;
            }
        } else if (signalingState != RtcSignalingState::stable) {
            throw StateError(QStringLiteral("Peer WebRTC non pronto per il riavvio ICE (%1).").arg(rtcName(signalingState)));
        }
        _pc->restartIce();
        const RtcOfferOptions restart{.iceRestart = true};
        auto offer = co_await _pc->createOffer(restart);
        if (!*alive || _disposed) {
            co_return;
        }
        const QString offerSdp = co_await _setLocalAndReadBack(std::move(offer));
        if (!*alive || _disposed) {
            co_return;
        }
        if (offerSdp.isEmpty()) {
            throw StateError(QStringLiteral("ICE restart offer has no SDP"));
        }
        _remoteDescriptionApplied = false;
        co_await _sendDescription(QStringLiteral("offer"), offerSdp);
        if (!*alive) {
            co_return;
        }
        _restartInProgress = false;
    } catch (const std::exception& error) {
        if (*alive) {
            ZembraDiagnostics::log(kTagReconnect, QStringLiteral("ICE restart failed: ") + errorText(error));
            ZembraDiagnostics::print(QStringLiteral("Zembra ICE restart error: ") + errorText(error));
            _restartInProgress = false;
        }
        throw;
    }
}

QCoro::Task<void> RemoteControlViewer::setIceTransportMode(IceTransportMode mode)
{
    const auto alive = _alive;
    if (_iceChangeInProgress) {
        throw StateError(QStringLiteral("Un cambio ICE è già in corso."));
    }
    if (mode == _iceMode) {
        co_return;
    }
    if (!_pc || _disposed) {
        throw StateError(QStringLiteral("Peer viewer non disponibile."));
    }
    const IceTransportMode oldMode = _iceMode;
    const std::vector<Json> oldTurnServers = _turnServers;
    const Json oldConfiguration = iceConfigurationForMode(oldMode, oldTurnServers);
    _iceChangeInProgress = true;
    bool hostSwitched = false;
    bool configurationReplaced = false;
    const auto throwIfGone = [&] {
        if (!*alive || _disposed || !_pc) {
            throw StateError(QStringLiteral("Peer viewer non disponibile."));
        }
    };
    std::exception_ptr failure;
    try {
        co_await _requestHostIceTransportMode(mode);
        throwIfGone();
        hostSwitched = true;
        co_await _refreshTurnIceServers(mode == IceTransportMode::turn);
        throwIfGone();
        _pc->setConfiguration(RtcConfiguration::fromJson(iceConfigurationForMode(mode, _turnServers)));
        configurationReplaced = true;
        _iceMode = mode;
        _restartInProgress = false;
        SerialChain::Job restart = [this] { return _restartIce(); };
        co_await _runOnChain(std::move(restart));
        throwIfGone();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(StateError(QStringLiteral("Peer viewer non disponibile."))));
    }
    if (!failure) {
        _iceChangeInProgress = false;
        co_return;
    }
    if (configurationReplaced && _pc && !_disposed) {
        try {
            _pc->setConfiguration(RtcConfiguration::fromJson(oldConfiguration));
        } catch (const std::exception& error) {
            ZembraDiagnostics::print(QStringLiteral("Zembra viewer ICE rollback error: ") + errorText(error));
        }
    }
    _turnServers = oldTurnServers;
    if (hostSwitched && !_disposed) {
        try {
            co_await _requestHostIceTransportMode(oldMode);
        } catch (const std::exception& error) {
            if (*alive) {
                ZembraDiagnostics::print(QStringLiteral("Zembra host ICE rollback error: ") + errorText(error));
            }
        }
        if (!*alive) {
            std::rethrow_exception(failure);
        }
    }
    _iceMode = oldMode;
    _iceChangeInProgress = false;
    std::rethrow_exception(failure);
}

// ---- Route and TURN decoder watchdog -------------------------------------------------------

void RemoteControlViewer::_startRoutePolling()
{
    if (!_routeTimer) {
        _routeTimer = std::make_unique<QTimer>();
        _routeTimer->setInterval(kRoutePollInterval);
        QObject::connect(_routeTimer.get(), &QTimer::timeout, [this] { _refreshIceRoute(); });
    }
    _routeTimer->stop();
    _refreshIceRoute();
    _routeTimer->start();
}

void RemoteControlViewer::_stopRoutePolling()
{
    if (_routeTimer) {
        _routeTimer->stop();
    }
    if (_route != IceTransportRoute::checking) {
        _route = IceTransportRoute::checking;
        if (_options.onIceRoute && !_disposed) {
            _options.onIceRoute(_route);
        }
    }
}

QCoro::Task<void> RemoteControlViewer::_refreshIceRoute()
{
    const auto alive = _alive;
    if (!_pc || _disposed || _routePassRunning) {
        co_return;
    }
    _routePassRunning = true;
    try {
        const auto reports = reportMaps(co_await _pc->getStats());
        if (!*alive) {
            co_return;
        }
        _routePassRunning = false;
        if (DesktopVideoReceiverTrace::enabled()) {
            if (const std::optional<QString> line = _receiverTrace.line(reports)) {
                ZembraDiagnostics::log(QStringLiteral("video-receiver"), *line);
            }
        }
        if (_disposed || !_routeTimer || !_routeTimer->isActive()) {
            co_return;
        }
        const auto route = inferIceTransportRoute(reports);
        if (route != _route) {
            _route = route;
            if (_options.onIceRoute) {
                _options.onIceRoute(route);
            }
        }
        if (route == IceTransportRoute::turn) {
            _watchTurnDecoder(reports);
        } else {
            _decoderWatchdog.reset();
            if (route == IceTransportRoute::stun || route == IceTransportRoute::direct) {
                _relayFramesInUse = false;
            }
        }
    } catch (const std::exception& error) {
        if (*alive) {
            _routePassRunning = false;
            ZembraDiagnostics::print(QStringLiteral("Zembra ICE stats error: ") + errorText(error));
        }
    }
}

void RemoteControlViewer::_watchTurnDecoder(const std::vector<Json>& reports)
{
    if (_jpegFallbackActive || !_relayRecovery || !_screenStream) {
        return;
    }
    switch (_decoderWatchdog.observe(reports)) {
    case TurnDecoderWatchdog::Action::requestAdaptation:
        _sendControlMessage(viewer_message::desktopVideoAdaptationRequested());
        break;
    case TurnDecoderWatchdog::Action::requestFallback:
        // Not sent: the next stalled poll tries again.
        _jpegFallbackActive = _sendControlMessage(viewer_message::desktopVideoFallbackRequested());
        if (_jpegFallbackActive) {
            const auto& sample = *_decoderWatchdog.sample();
            ZembraDiagnostics::log(kTagVideo, QStringLiteral("TURN decoder recovery requested decoded=%1 received=%2")
                                                  .arg(sample.framesDecoded)
                                                  .arg(sample.framesReceived));
        }
        break;
    case TurnDecoderWatchdog::Action::none:
        break;
    }
}

// ---- Input and control ---------------------------------------------------------------------

bool RemoteControlViewer::_controlOpen() const
{
    return _channels->control && _channels->control->state() == RtcDataChannelState::open;
}

bool RemoteControlViewer::_sendControlMessage(const Json& message)
{
    if (!_controlOpen()) {
        return false;
    }
    try {
        _channels->control->sendText(QString::fromUtf8(encodeControlMessage(message)));
        return true;
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("control message not sent: ") + errorText(error));
        return false;
    }
}

QString RemoteControlViewer::controlChannelStateForDebug() const
{
    return _channels->control ? rtcName(_channels->control->state()) : QStringLiteral("missing");
}

void RemoteControlViewer::sendInput(const Json& message)
{
    if (_disposed || _state != RemoteSessionState::connected) {
        return;
    }
    static const QStringList gated{QStringLiteral("MouseMove"), QStringLiteral("MouseDown"),
                                   QStringLiteral("MouseUp"),   QStringLiteral("MouseWheel"),
                                   QStringLiteral("KeyDown"),   QStringLiteral("KeyUp"),
                                   QStringLiteral("TextInput")};
    const QString type = json::text(message, "type");
    const bool blocked = !_normalInputAllowed || _reverseTransition || _macInputGranted == false;
    if (blocked && gated.contains(type)) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("normal input blocked type=%1 active=%2 transitioning=%3")
                                                .arg(type, boolText(_reverseScreenActive), boolText(_reverseTransition)));
        return;
    }
    _sendControlMessage(message);
}

void RemoteControlViewer::releaseMacInputs()
{
    if (_macInputGranted == true) {
        sendInput(viewer_message::releaseMacInput());
    }
}

void RemoteControlViewer::notifyDesktopVideoReady()
{
    // The first frame can be shown before "control" opens; the host still has to hear it.
    _desktopVideoReadyPending = !_sendControlMessage(viewer_message::desktopVideoReady());
}

void RemoteControlViewer::_onControlMessage(const RtcDataChannelMessage& message)
{
    if (_disposed) {
        return;
    }
    try {
        const auto decoded = decodeControlMessage(message.data, message.binary);
        if (!decoded) {
            return;
        }
        if (const auto host = readHostControlMessage(*decoded)) {
            _handleHostMessage(*decoded, *host);
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra PowerShell response error: ") + errorText(error));
    }
}

void RemoteControlViewer::_onHostCapabilities(const Json& raw, const HostCapabilitiesMessage& message)
{
    _relayRecovery = message.desktopVideoRelayRecovery;
    _reverseScreenSupported = message.reverseScreen;
    if (message.macRemoteInput) {
        const auto granted = remoteInputCapability(raw);
        if (granted != _macInputGranted) {
            _macInputGranted = granted;
            if (_options.onMacRemoteInput && granted) {
                _options.onMacRemoteInput(*granted);
            }
        }
    }
    _wallpaperControl = message.remoteWallpaperControl;
    if (_options.onRemoteWallpaperControl) {
        _options.onRemoteWallpaperControl(_wallpaperControl);
    }
    _monitors = message.monitors;
    _monitorIndex = message.monitorIndex;
    if (_options.onMonitors) {
        _options.onMonitors(_monitors);
    }
    if (_options.onReverseScreenSupported) {
        _options.onReverseScreenSupported(_reverseScreenSupported);
    }
    _presetsAvailable = message.desktopVideoQuality;
    if (_options.onDesktopVideoQualityAvailable) {
        _options.onDesktopVideoQualityAvailable(_presetsAvailable);
    }
    _confirmDesktopVideoQuality(message.desktopVideoQualityPreset);
}

void RemoteControlViewer::_handleHostMessage(const Json& raw, const HostControlMessage& message)
{
    std::visit(
        [&](const auto& value) {
            using Message = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Message, HostCapabilitiesMessage>) {
                _onHostCapabilities(raw, value);
            } else if constexpr (std::is_same_v<Message, DesktopVideoStatsMessage>) {
                _confirmStatsQuality(value.quality);
                if (_options.onDesktopVideoStats) {
                    _options.onDesktopVideoStats(value.stats);
                }
            } else if constexpr (std::is_same_v<Message, DesktopVideoFallbackMessage>) {
                _jpegFallbackActive = true;
                const QString reason = value.reason.isEmpty() ? QStringLiteral("Video TURN non stabile.") : value.reason;
                ZembraDiagnostics::log(kTagVideo, QStringLiteral("remote JPEG recovery: ") + reason);
                if (_options.onScreenStream) {
                    _options.onScreenStream(nullptr);
                }
                if (_options.onDesktopVideoFallback) {
                    _options.onDesktopVideoFallback(reason);
                }
            } else if constexpr (std::is_same_v<Message, DesktopVideoRestoredMessage>) {
                _jpegFallbackActive = false;
                _relayFramesInUse = false;
                _decoderWatchdog.reset();
                if (_options.onScreenStream) {
                    _options.onScreenStream(_screenStream);
                }
            } else if constexpr (std::is_same_v<Message, ReverseInputMessage>) {
                if (value.event && value.event->is_object() && _options.onReverseInput) {
                    _options.onReverseInput(*value.event);
                }
            } else if constexpr (std::is_same_v<Message, ReverseScreenStoppedMessage>) {
            } else {
                _onRequestAnswer(value);
            }
        },
        message);
}

// ---- Files ---------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlViewer::sendFile(PeerFileByteStream bytes, QString name, qint64 sizeBytes)
{
    if (!_fileSender || _disposed) {
        throw StateError(QStringLiteral("Canale di trasferimento non disponibile."));
    }
    co_await _fileSender->sendFile(std::move(bytes), std::move(name), sizeBytes);
}

bool RemoteControlViewer::requestFileFromRemote()
{
    if (!_channels->fileTransferReturn || _channels->fileTransferReturn->state() != RtcDataChannelState::open) {
        return false;
    }
    return _sendControlMessage(viewer_message::requestFileTransfer());
}

// ---- Dispose -------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlViewer::dispose()
{
    if (_disposed) {
        co_return;
    }
    const auto alive = _alive;
    _disposed = true;
    if (_recovery) {
        _recovery->dispose();
    }
    try {
        co_await stopReverseScreenShare();
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("reverse stop at dispose failed: ") + errorText(error));
    }
    if (!*alive) {
        co_return;
    }
    _completePendingAtDispose();
    if (_routeTimer) {
        _routeTimer->stop();
    }
    _route = IceTransportRoute::checking;
    if (_fileSender) {
        _fileSender->dispose();
    }
    if (_fileHost) {
        co_await _fileHost->dispose();
        if (!*alive) {
            co_return;
        }
    }
    if (_options.onFileChannelReady) {
        _options.onFileChannelReady(false);
    }
    _descriptionSubscription.cancel();
    _candidateSubscription.cancel();
    try {
        for (const auto& channel : {_channels->fileTransfer, _channels->fileTransferReturn, _channels->control}) {
            if (channel) {
                channel->close();
            }
        }
        for (const auto& channel : _channels->all()) {
            channel->setCallbacks({});
        }
        if (_pc) {
            _pc->close();
            _pc->dispose();
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(kTagReconnect, QStringLiteral("Peer cleanup failed: ") + errorText(error));
    }
    if (_options.onScreenStream) {
        _options.onScreenStream(nullptr);
    }
    _screenStream.reset();
    _powerShellResults.close();
    _elevatedResults.close();
    _setState(RemoteSessionState::closed);
}

}  // namespace zembra
