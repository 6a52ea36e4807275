// The host's outgoing screen video: the track's sender, its statistics and adaptation, the codec
// change, and the JPEG frames of the link path with the fallback from the track and back.

#include "app/services/session/host/remote_control_host.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/host/remote_control_host_support.h"
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"

#include <algorithm>

namespace zembra {

using host_detail::flagText;
using host_detail::statsMaps;

namespace {

const QString kTag = QStringLiteral("desktop-video");

void logVideo(const QString& message)
{
    ZembraDiagnostics::log(kTag, message);
}

std::optional<DesktopVideoCodec> codecOfMime(const std::optional<QString>& mime)
{
    for (DesktopVideoCodec::Value value : DesktopVideoCodec::values) {
        if (mime && DesktopVideoCodec(value).mimeType() == *mime) {
            return DesktopVideoCodec(value);
        }
    }
    return std::nullopt;
}

// The frame loop waits this long for the relay's send buffer to drain before it drops the frame.
constexpr auto kRelayFrameDeadline = std::chrono::seconds(10);
constexpr auto kRelayBufferPoll = std::chrono::milliseconds(10);
// Load reduction: a longer side of at most 1280 pixels and 12 frames/s halve the encoder's work
// without a new negotiation.
constexpr int kReducedMaxDimension = 1280;
constexpr double kReducedFrameRate = 12;

}  // namespace

void RemoteControlHost::_report(const HostStats& stats)
{
    if (_options.onStats) {
        _options.onStats(stats);
    }
}

std::optional<ScreenMonitor> RemoteControlHost::_currentMonitor() const
{
    for (const ScreenMonitor& monitor : _monitors) {
        if (monitor.index == _currentMonitorIndex) {
            return monitor;
        }
    }
    return std::nullopt;
}

void RemoteControlHost::_openPreviewWindow()
{
    _previewDeadline = DesktopVideoClock::now() + kPreviewWindow;
    _lastPreviewAt.reset();
}

// ---- Codecs --------------------------------------------------------------------------------

void RemoteControlHost::_preferMacScreenCodec()
{
    try {
        const QList<RtcCodecCapability> capabilities = RtcFactory::instance().senderCapabilities(RtcMediaKind::video);
        // What the stack can send, whichever codec it prefers: later codec changes choose from it.
        _codecCapabilities = capabilities;
        const bool vp8 = std::any_of(capabilities.begin(), capabilities.end(), [](const RtcCodecCapability& c) {
            return c.mimeType.compare(DesktopVideoCodec(DesktopVideoCodec::vp8).mimeType(), Qt::CaseInsensitive) == 0;
        });
        if (!vp8) {
            logVideo(QStringLiteral("VP8 unavailable for Mac screen sharing; retaining default codecs"));
            return;
        }
        _codecCapabilities = prioritizeMacScreenCodecs(capabilities);
        _currentCodec = DesktopVideoCodec::vp8;
        const std::shared_ptr<RtcRtpTransceiver> transceiver = _videoTransceiver();
        if (!transceiver) {
            throw StateError(QStringLiteral("Transceiver video Mac non disponibile."));
        }
        transceiver->setCodecPreferences(_codecCapabilities);
        logVideo(QStringLiteral("VP8 preferred for Mac screen sharing"));
    } catch (const std::exception& error) {
        logVideo(QStringLiteral("Mac VP8 preference failed; retaining default codecs: ") + errorText(error));
    }
}

std::shared_ptr<RtcRtpTransceiver> RemoteControlHost::_videoTransceiver() const
{
    if (!_peer || !_videoSender) {
        return nullptr;
    }
    const QString id = _videoSender->id();
    for (const std::shared_ptr<RtcRtpTransceiver>& transceiver : _peer->transceivers()) {
        if (transceiver->sender() && transceiver->sender()->id() == id) {
            return transceiver;
        }
    }
    return nullptr;
}

std::shared_ptr<RtcRtpSender> RemoteControlHost::_findVideoSender() const
{
    if (!_peer || !_videoSender) {
        return nullptr;
    }
    const QString id = _videoSender->id();
    for (const std::shared_ptr<RtcRtpSender>& sender : _peer->senders()) {
        if (sender->id() == id) {
            return sender;
        }
    }
    return nullptr;
}

void RemoteControlHost::_setDesktopCodecPreferences(DesktopVideoCodec codec)
{
    if (!_peer || !_videoSender || !_desktopStream) {
        throw StateError(QStringLiteral("Video desktop WebRTC non disponibile."));
    }
    const bool offered = std::any_of(_codecCapabilities.begin(), _codecCapabilities.end(),
                                     [&](const RtcCodecCapability& c) { return c.mimeType.toLower() == codec.mimeType(); });
    if (!offered) {
        throw StateError(QStringLiteral("Codec ") + codec.label() + QStringLiteral(" non disponibile sul PC remoto."));
    }
    const std::shared_ptr<RtcRtpTransceiver> transceiver = _videoTransceiver();
    if (!transceiver) {
        throw StateError(QStringLiteral("Traccia video desktop non trovata."));
    }
    transceiver->setCodecPreferences(prioritizeDesktopVideoCodec(_codecCapabilities, codec));
}

QCoro::Task<void> RemoteControlHost::_beginDesktopCodecChange(QString requestId, DesktopVideoCodec codec)
{
    auto alive = _alive;
    if (_pendingCodecChange) {
        _sendControlMessage(
            host_message::desktopVideoCodecResult(requestId, codec, false, QStringLiteral("Un cambio codec è già in corso.")));
        co_return;
    }
    const std::uint64_t id = ++_codecChangeCounter;
    _pendingCodecChange.emplace(PendingDesktopCodecChange{.id = id, .requestId = requestId, .codec = codec});
    std::optional<QString> failure;
    try {
        if (!_peer || _state != RemoteSessionState::connected || _reverseTransitionRunning ||
            _peer->signalingState() != RtcSignalingState::stable) {
            throw StateError(QStringLiteral("La sessione non è pronta per cambiare codec."));
        }
        _setDesktopCodecPreferences(codec);
        const std::optional<QString> sdp = co_await _makeLocalDescription(QStringLiteral("offer"));
        if (!*alive || _disposed) {
            co_return;
        }
        if (!sdp || sdp->isEmpty()) {
            throw StateError(QStringLiteral("Offerta codec WebRTC senza SDP."));
        }
        std::weak_ptr<bool> weak = _alive;
        if (_pendingCodecChange && _pendingCodecChange->id == id) {
            _pendingCodecChange->timeout = _options.timers(kCodecChangeTimeout, [this, weak, id] {
                auto alive = weak.lock();
                if (!alive || !*alive) {
                    return;
                }
                _enqueueSignaling([this, weak, id]() -> QCoro::Task<void> {
                    auto alive = weak.lock();
                    if (alive && *alive && _pendingCodecChange && _pendingCodecChange->id == id) {
                        co_await _timeOutDesktopCodecChange();
                    }
                });
            });
        }
        co_await _options.signaling->sendDescription(QStringLiteral("offer"), *sdp);
        if (!*alive) {
            co_return;
        }
        logVideo(QStringLiteral("codec offer sent ") + codec.name());
    } catch (...) {
        failure = _failureText(std::current_exception());
    }
    if (failure && *alive && _pendingCodecChange && _pendingCodecChange->id == id) {
        co_await _failDesktopCodecChange(*failure);
    }
}

QCoro::Task<void> RemoteControlHost::_timeOutDesktopCodecChange()
{
    if (_pendingCodecChange->offerAnswered) {
        // The answer negotiated the requested codec alone, so it is the codec in force whether or not
        // the statistics show it yet: the change succeeded, and the reply says what the host keeps.
        _currentCodec = _pendingCodecChange->codec;
        logVideo(QStringLiteral("codec change applied by its answer ") + _currentCodec.name());
        _sendDesktopCodecResult(true);
        co_return;
    }
    co_await _failDesktopCodecChange(QStringLiteral("Codec non confermato entro il tempo previsto."));
}

QCoro::Task<void> RemoteControlHost::_failDesktopCodecChange(QString text)
{
    auto alive = _alive;
    if (!_pendingCodecChange) {
        co_return;
    }
    _pendingCodecChange->offerAnswered = false;
    try {
        if (_peer && _peer->signalingState() == RtcSignalingState::haveLocalOffer) {
            RtcSessionDescription rollback{.type = QStringLiteral("rollback"), .sdp = QString()};
            co_await _peer->setLocalDescription(std::move(rollback));
            if (!*alive) {
                co_return;
            }
        }
        if (_desktopStream) {
            _setDesktopCodecPreferences(_currentCodec);
        }
    } catch (...) {
        if (!*alive) {
            co_return;
        }
        logVideo(QStringLiteral("codec negotiation rollback failed: ") + errorText(std::current_exception()));
    }
    logVideo(QStringLiteral("codec change failed: ") + text);
    _sendDesktopCodecResult(false, text);
}

void RemoteControlHost::_sendDesktopCodecResult(bool success, const std::optional<QString>& error)
{
    if (!_pendingCodecChange) {
        return;
    }
    PendingDesktopCodecChange change = std::move(*_pendingCodecChange);
    _pendingCodecChange.reset();
    change.timeout.reset();
    _sendControlMessage(host_message::desktopVideoCodecResult(change.requestId, change.codec, success, error));
}

// ---- Sender parameters ---------------------------------------------------------------------

IceTransportRoute RemoteControlHost::_budgetRoute() const
{
    return _route == IceTransportRoute::checking && _iceMode == IceTransportMode::turn ? IceTransportRoute::turn : _route;
}

RtcSessionDescription RemoteControlHost::_desktopVideoDescription(RtcSessionDescription description) const
{
    if (!_desktopStream || description.sdp.isEmpty()) {
        return description;
    }
    return {description.type, desktopVideoBitrateSdp(description.sdp, _currentPreset, _budgetRoute())};
}

QCoro::Task<bool> RemoteControlHost::_configureDesktopVideoSender(std::shared_ptr<RtcRtpSender> sender,
                                                                  DesktopVideoQualityPreset preset)
{
    auto alive = _alive;
    try {
        RtcRtpParameters parameters = sender->parameters();
        parameters.degradationPreference = RtcDegradationPreference::maintainResolution;
        if (parameters.encodings.isEmpty()) {
            logVideo(QStringLiteral("sender has no RTP encodings"));
            co_return false;
        }
        const std::optional<ScreenMonitor> monitor = _currentMonitor();
        const int allowedSide =
            _loadReduced ? std::clamp(preset.maxDimension(), 0, kReducedMaxDimension) : preset.maxDimension();
        const double scale =
            desktopVideoScaleFactor(monitor ? monitor->width : 0, monitor ? monitor->height : 0, allowedSide);
        const IceTransportRoute route = _budgetRoute();
        const DesktopVideoBudget budget = desktopVideoBudget(preset, route);
        const double frameRate =
            _loadReduced ? std::clamp(double(budget.frameRate), 0.0, kReducedFrameRate) : double(budget.frameRate);
        for (RtcRtpEncoding& encoding : parameters.encodings) {
            encoding.minBitrateBps = budget.minBitrateBps;
            encoding.maxBitrateBps = budget.maxBitrateBps;
            encoding.maxFramerate = frameRate;
            encoding.scaleResolutionDownBy = scale;
            encoding.priority = RtcPriority::high;
            encoding.networkPriority = RtcPriority::high;
        }
        const int encodings = int(parameters.encodings.size());
        const bool applied = co_await sender->setParameters(std::move(parameters));
        if (!*alive) {
            co_return false;
        }
        logVideo(QStringLiteral("sender quality profile applied=%1 preset=%2 encodings=%3 route=%4 min=%5 max=%6 fps=%7 "
                                "loadReduced=%8 degradation=%9")
                     .arg(flagText(applied), preset.name())
                     .arg(encodings)
                     .arg(name(route))
                     .arg(budget.minBitrateBps)
                     .arg(budget.maxBitrateBps)
                     .arg(frameRate)
                     .arg(flagText(_loadReduced), rtcName(RtcDegradationPreference::maintainResolution)));
        if (applied) {
            _currentPreset = preset;
            _reportedMaxDimension = preset.maxDimension();
        }
        co_return applied;
    } catch (...) {
        if (*alive) {
            logVideo(QStringLiteral("sender quality profile unavailable: ") + errorText(std::current_exception()));
        }
        co_return false;
    }
}

QCoro::Task<void> RemoteControlHost::_refreshVideoSender()
{
    auto alive = _alive;
    try {
        std::shared_ptr<RtcRtpSender> sender = _findVideoSender();
        if (sender) {
            _videoSender = sender;
            co_await _configureDesktopVideoSender(sender, _currentPreset);
        }
    } catch (...) {
        if (*alive) {
            logVideo(QStringLiteral("sender refresh failed: ") + errorText(std::current_exception()));
        }
    }
}

QCoro::Task<void> RemoteControlHost::_applyDesktopVideoQuality(SetDesktopVideoQualityMessage request)
{
    auto alive = _alive;
    std::optional<QString> error;
    bool applied = false;
    if (!request.quality) {
        error = QStringLiteral("Profilo video non valido.");
    } else if (!_desktopStream) {
        _currentPreset = *request.quality;
        _currentProfile = jpegProfileForQuality(_route, _currentPreset);
        _lastFrameId.reset();
        _startFrameLoop();
        _publishJpegTransportStats();
        applied = true;
    } else {
        std::shared_ptr<RtcRtpSender> sender;
        try {
            sender = _findVideoSender();
        } catch (const std::exception& failure) {
            logVideo(QStringLiteral("quality sender refresh failed: ") + errorText(failure));
        }
        if (!sender) {
            error = QStringLiteral("Il mittente video non è disponibile.");
        } else if (co_await _configureDesktopVideoSender(sender, *request.quality)) {
            if (!*alive) {
                co_return;
            }
            _currentProfile = jpegProfileForQuality(_route, *request.quality);
            _lastFrameId.reset();
            applied = true;
            _publishDesktopVideoStats();
        } else {
            if (!*alive) {
                co_return;
            }
            error = QStringLiteral("L’encoder ha rifiutato i parametri del profilo.");
        }
    }
    logVideo(QStringLiteral("quality request=%1 applied=%2")
                 .arg(request.quality ? request.quality->name() : request.qualityName, flagText(applied)));
    if (!request.requestId.isEmpty()) {
        _sendControlMessage(host_message::desktopVideoQualityResult(request.requestId, applied, _currentPreset, error));
    }
}

// ---- Statistics ----------------------------------------------------------------------------

void RemoteControlHost::_startDesktopVideoStatsPolling()
{
    _stopDesktopVideoStatsPolling();
    _publishDesktopVideoStats();
    _statsTimer = std::make_unique<QTimer>();
    _statsTimer->setInterval(kStatsInterval);
    QObject::connect(_statsTimer.get(), &QTimer::timeout, [this] { _publishDesktopVideoStats(); });
    _statsTimer->start();
}

void RemoteControlHost::_stopDesktopVideoStatsPolling()
{
    _statsTimer.reset();
    _sampler.reset();
    _senderTrace = {};
}

QCoro::Task<void> RemoteControlHost::_publishDesktopVideoStats()
{
    auto alive = _alive;
    // Outside connected the samples would measure the outage, not the encoder.
    if (!_videoSender || !_desktopStream || _disposed || _statsInFlight || _state != RemoteSessionState::connected) {
        co_return;
    }
    _statsInFlight = true;
    try {
        const QList<RtcStatsReport> reports = co_await _videoSender->getStats();
        if (!*alive) {
            co_return;
        }
        if (!_disposed && _desktopStream) {
            const std::vector<Json> maps = statsMaps(reports);
            if (DesktopVideoSenderTrace::enabled()) {
                if (const std::optional<QString> line = _senderTrace.line(maps, RtcFactory::encoderCounts())) {
                    ZembraDiagnostics::log(QStringLiteral("video-sender"), *line);
                }
            }
            co_await _samplePublished(maps);
            if (!*alive) {
                co_return;
            }
        }
    } catch (...) {
        if (!*alive) {
            co_return;
        }
        logVideo(QStringLiteral("stats read failed: ") + errorText(std::current_exception()));
    }
    _statsInFlight = false;
}

QCoro::Task<void> RemoteControlHost::_samplePublished(std::vector<Json> reports)
{
    auto alive = _alive;
    const DesktopVideoSample sample = _sampler.read(reports, {
                                                                 .route = _route,
                                                                 .relayRecovery = _viewerRelayRecovery,
                                                                 .loadReduced = _loadReduced,
                                                                 .preset = _currentPreset,
                                                                 .monitor = _currentMonitor(),
                                                             });
    if (_options.useMacScreenCapture) {
        _report(HostStats{.framesEncoded = _jpegFramesSent,
                          .jpegQuality = _currentProfile.quality,
                          .maxDimension = _currentProfile.maxDimension,
                          .transport = QLatin1String(kWebRtcVideoTransport),
                          .codec = sample.codec});
    }
    if (_pendingCodecChange && _pendingCodecChange->offerAnswered && sample.codec == _pendingCodecChange->codec.mimeType()) {
        _currentCodec = _pendingCodecChange->codec;
        _sendDesktopCodecResult(true);
    } else if (const std::optional<DesktopVideoCodec> inForce = codecOfMime(sample.codec); inForce && !_pendingCodecChange) {
        // What the statistics show is the codec in force.
        _currentCodec = *inForce;
    }
    if (!sample.present) {
        co_return;
    }
    if (sample.loadReduced) {
        co_await _setDesktopVideoLoadReduced(*sample.loadReduced);
        if (!*alive || _disposed || !_desktopStream) {
            co_return;
        }
    }
    if (sample.relayFallbackReason) {
        const bool before = _relayFallbackActive;
        co_await _activateRelayVideoFallback(*sample.relayFallbackReason);
        if (!*alive) {
            co_return;
        }
        // Only a fallback that took place ends the track's reports; a declined one goes on reporting.
        if (_relayFallbackActive && !before) {
            co_return;
        }
    }
    _sampler.commit();
    _latestSample = sample;
    _report(HostStats{.framesEncoded = sample.framesEncoded,
                      .jpegQuality = _currentProfile.quality,
                      .maxDimension = _currentProfile.maxDimension,
                      .transport = QLatin1String(kWebRtcVideoTransport),
                      .bitrateKbps = sample.bitrateKbps,
                      .frameRate = sample.frameRate,
                      .frameWidth = sample.frameWidth,
                      .frameHeight = sample.frameHeight,
                      .codec = sample.codec});
    if (_controlOpen()) {
        _sendControlMessage(host_message::desktopVideoStats({
            .quality = _currentPreset,
            .maxDimension = _reportedMaxDimension,
            .bitrateKbps = sample.bitrateKbps,
            .frameRate = sample.frameRate,
            .frameWidth = sample.frameWidth,
            .frameHeight = sample.frameHeight,
            .codec = sample.codec,
            .encoderImplementation = sample.encoderImplementation,
        }));
    }
}

QCoro::Task<void> RemoteControlHost::_setDesktopVideoLoadReduced(bool reduced)
{
    auto alive = _alive;
    if (!_videoSender || !_desktopStream || reduced == _loadReduced || _disposed) {
        co_return;
    }
    _loadReduced = reduced;
    const bool applied = co_await _configureDesktopVideoSender(_videoSender, _currentPreset);
    if (!*alive) {
        co_return;
    }
    if (applied) {
        _sampler.clearHealthy();
        logVideo(QStringLiteral("temporary H.264 load adaptation reduced=") + flagText(reduced));
    } else {
        _loadReduced = !reduced;
        logVideo(QStringLiteral("temporary load adaptation rejected reduced=") + flagText(reduced));
    }
}

// ---- Route ---------------------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::_onRouteChanged(bool changed)
{
    auto alive = _alive;
    if (changed && _videoSender) {
        if (_relayFallbackActive && (_route == IceTransportRoute::stun || _route == IceTransportRoute::direct)) {
            const bool restored = co_await _restoreDesktopVideoTrack();
            if (!*alive) {
                co_return;
            }
            if (restored) {
                _relayFallbackActive = false;
            }
            if (_disposed) {
                co_return;
            }
        }
        if (_desktopStream) {
            const bool applied = co_await _configureDesktopVideoSender(_videoSender, _currentPreset);
            if (!*alive) {
                co_return;
            }
            if (!applied) {
                logVideo(QStringLiteral("route-specific video profile rejected route=") + name(_route));
                co_await _activateRelayVideoFallback(QStringLiteral("Profilo video TURN rifiutato dall’encoder."));
                if (!*alive) {
                    co_return;
                }
            }
        }
    }
    if (!_connectedAndAlive()) {
        co_return;
    }
    const ScreenStreamProfile profile = jpegProfileForQuality(_route, _currentPreset);
    if (profile == _currentProfile) {
        co_return;
    }
    _currentProfile = profile;
    _startFrameLoop();
    if (!_desktopStream) {
        _publishJpegTransportStats();
    }
}

// ---- JPEG frames ---------------------------------------------------------------------------

void RemoteControlHost::_startFrameLoop()
{
    if (_options.useMacScreenCapture || !_connectedAndAlive()) {
        return;
    }
    _stopFrameLoop();
    _frameTimer = std::make_unique<QTimer>();
    _frameTimer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(_currentProfile.interval));
    QObject::connect(_frameTimer.get(), &QTimer::timeout, [this] { _pumpFrame(); });
    _frameTimer->start();
    _pumpFrame();
}

void RemoteControlHost::_stopFrameLoop()
{
    _frameTimer.reset();
}

void RemoteControlHost::_publishJpegTransportStats()
{
    _report(HostStats{.framesEncoded = _jpegFramesSent,
                      .jpegQuality = _currentProfile.quality,
                      .maxDimension = _currentProfile.maxDimension,
                      .transport = QLatin1String(kJpegVideoTransport),
                      .previewing = false,
                      .reason = _fallbackReason});
}

QCoro::Task<void> RemoteControlHost::_pumpFrame()
{
    auto alive = _alive;
    if (_frameInFlight || !_connectedAndAlive() || !_options.linkClient) {
        co_return;
    }
    auto liveTrack = [this] {
        if (!_desktopStream) {
            return false;
        }
        const auto tracks = _desktopStream->videoTracks();
        return std::any_of(tracks.begin(), tracks.end(), [](const auto& track) { return track->enabled(); });
    };
    const bool live = liveTrack();
    const DesktopVideoClock::time_point now = DesktopVideoClock::now();
    if (!shouldSendDesktopPreview(_viewerFallbackSupport, _lastPreviewAt, now, _previewDeadline, live, _viewerReady)) {
        co_return;
    }
    auto relayOpen = [this] {
        return _route == IceTransportRoute::turn && _viewerRelayFrames && _relayFramesChannel &&
               _relayFramesChannel->state() == RtcDataChannelState::open;
    };
    bool relay = relayOpen();
    std::shared_ptr<RtcDataChannel> channel = relay ? _relayFramesChannel : _framesChannel;
    if (!channel || channel->state() != RtcDataChannelState::open) {
        co_return;
    }
    ScreenStreamProfile profile = relay ? jpegProfileForQuality(IceTransportRoute::turn, _currentPreset) : _currentProfile;
    if (!relay && channel->bufferedAmount() > quint64(profile.maxBufferedAmount)) {
        co_return;
    }
    _frameInFlight = true;
    Completer<void> completion;
    _frameCompletion = completion;
    auto stillSending = [&] { return *alive && _connectedAndAlive() && !(live && _viewerReady); };
    try {
        bool skip = false;
        if (relay && co_await channel->currentBufferedAmount() > quint64(profile.maxBufferedAmount)) {
            skip = true;
        }
        std::optional<CapturedFrameChunks> frame;
        if (*alive && !skip) {
            const LinkFrameChunkOptions chunkOptions;
            frame = co_await _options.linkClient->getFrameChunks(kJpegFrameChunkSize, profile.quality,
                                                                 profile.maxDimension, chunkOptions);
        }
        if (*alive && !skip && _connectedAndAlive() && frame && !frame->chunks.isEmpty() && frame->frameId != _lastFrameId) {
            if (!relay && relayOpen()) {
                relay = true;
                channel = _relayFramesChannel;
                profile = jpegProfileForQuality(IceTransportRoute::turn, _currentPreset);
            }
            const QString frameId = relay ? QStringLiteral("relay-%1").arg(++_relayFrameCounter) : frame->frameId;
            const auto deadline = DesktopVideoClock::now() + kRelayFrameDeadline;
            const std::vector<JpegFrameChunk> chunks =
                jpegFrameChunks(frameId, frame->width, frame->height, frame->chunks);
            bool complete = true;
            for (const JpegFrameChunk& chunk : chunks) {
                if (!stillSending()) {
                    complete = false;
                    break;
                }
                const QString text = QString::fromUtf8(encodeJpegFrameChunk(chunk));
                if (!relay) {
                    channel->sendText(text);
                    continue;
                }
                const quint64 bytes = quint64(text.toUtf8().size());
                bool sent = false;
                while (true) {
                    const quint64 buffered = co_await channel->currentBufferedAmount();
                    if (!*alive) {
                        break;
                    }
                    const bool usable = _connectedAndAlive() && channel->state() == RtcDataChannelState::open;
                    if (buffered + bytes <= quint64(profile.maxBufferedAmount)) {
                        if (usable && stillSending()) {
                            channel->sendText(text);
                            sent = true;
                        }
                        break;
                    }
                    if (live && _viewerReady) {
                        break;
                    }
                    if (!usable || DesktopVideoClock::now() > deadline) {
                        logVideo(QStringLiteral("TURN frame aborted: send buffer stalled"));
                        break;
                    }
                    co_await delay(kRelayBufferPoll);
                    if (!*alive) {
                        break;
                    }
                }
                if (!sent) {
                    complete = false;
                    break;
                }
            }
            if (*alive && complete) {
                _lastFrameId = frame->frameId;
                if (live) {
                    _lastPreviewAt = now;
                }
                ++_jpegFramesSent;
                _report(HostStats{.framesEncoded = _jpegFramesSent,
                                  .jpegQuality = profile.quality,
                                  .maxDimension = profile.maxDimension,
                                  .transport = QLatin1String(kJpegVideoTransport),
                                  .previewing = live,
                                  .reason = live ? std::nullopt : _fallbackReason});
            }
        }
    } catch (...) {
        if (*alive) {
            logVideo(QStringLiteral("frame send failed: ") + errorText(std::current_exception()));
        }
    }
    completion.complete();
    if (*alive) {
        _frameInFlight = false;
        _frameCompletion.reset();
    }
}

// ---- Fallback and restore ------------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::_activateRelayVideoFallback(QString reason)
{
    if (_options.useMacScreenCapture || _relayFallbackActive || !_viewerRelayRecovery ||
        _route != IceTransportRoute::turn || !_desktopStream) {
        co_return;
    }
    _relayFallbackActive = true;
    co_await _activateDesktopVideoFallback(std::move(reason));
}

QCoro::Task<void> RemoteControlHost::_activateDesktopVideoFallback(QString reason)
{
    auto alive = _alive;
    _fallbackReason = reason;
    logVideo(QStringLiteral("JPEG fallback: ") + reason);
    co_await _stopDesktopVideoTrack();
    if (!*alive || !_connectedAndAlive()) {
        co_return;
    }
    _currentProfile = jpegProfileForQuality(_route, _currentPreset);
    _lastFrameId.reset();
    _sendHostCapabilities();
    _sendControlMessage(host_message::desktopVideoFallback(reason));
    if (_connectedAndAlive()) {
        _publishJpegTransportStats();
        _startFrameLoop();
    }
}

QCoro::Task<void> RemoteControlHost::_stopDesktopVideoTrack()
{
    auto alive = _alive;
    _stopDesktopVideoStatsPolling();
    std::shared_ptr<RtcMediaStream> stream = std::exchange(_desktopStream, nullptr);
    if (!stream) {
        co_return;
    }
    if (_videoSender) {
        try {
            std::shared_ptr<RtcMediaStreamTrack> none;
            co_await _videoSender->replaceTrack(std::move(none));
        } catch (...) {
            if (*alive) {
                logVideo(QStringLiteral("sender detach failed: ") + errorText(std::current_exception()));
            }
        }
    }
    stream->dispose();
}

QCoro::Task<bool> RemoteControlHost::_restoreDesktopVideoTrack()
{
    auto alive = _alive;
    co_await _replaceDesktopVideoTrack(_currentMonitorIndex);
    if (!*alive) {
        co_return false;
    }
    if (_disposed) {
        co_await _stopDesktopVideoTrack();
        co_return false;
    }
    if (!_desktopStream) {
        co_return false;
    }
    co_await _setDesktopVideoLoadReduced(false);
    if (!*alive) {
        co_return false;
    }
    _viewerReady = false;
    _openPreviewWindow();
    _lastFrameId.reset();
    _sendControlMessage(host_message::desktopVideoRestored());
    co_return true;
}

QCoro::Task<void> RemoteControlHost::_replaceDesktopVideoTrack(int index)
{
    auto alive = _alive;
    if (!_videoSender) {
        co_return;
    }
    if (std::shared_ptr<RtcMediaStream> old = std::exchange(_desktopStream, nullptr)) {
        old->dispose();
    }
    try {
        std::shared_ptr<RtcMediaStream> stream = co_await _captureDesktopVideo(index);
        if (!*alive) {
            stream->dispose();
            co_return;
        }
        std::shared_ptr<RtcMediaStreamTrack> track = stream->videoTracks().first();
        co_await _videoSender->replaceTrack(track);
        if (!*alive) {
            stream->dispose();
            co_return;
        }
        _desktopStream = stream;
        _fallbackReason.reset();
        _sendHostCapabilities();
        if (_state == RemoteSessionState::connected) {
            _startDesktopVideoStatsPolling();
        }
        logVideo(QStringLiteral("WebRTC screen track switched monitor=%1 source=%2").arg(index).arg(track->id()));
    } catch (...) {
        if (!*alive) {
            co_return;
        }
        const QString text = _failureText(std::current_exception());
        _fallbackReason = text;
        _videoSender->replaceTrack(nullptr);
        _sendHostCapabilities();
        logVideo(QStringLiteral("monitor switch capture failed; using JPEG fallback: ") + text);
        if (_state == RemoteSessionState::connected) {
            _startFrameLoop();
        }
    }
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> RemoteControlHost::_captureDesktopVideo(int index)
{
    const RtcScreenSource source = _desktopSourceForMonitor(index);
    const Json constraints{
        {"audio", false},
        {"video",
         {{"cursor", "never"}, {"deviceId", {{"exact", source.id.toStdString()}}}, {"mandatory", {{"frameRate", 30.0}}}}},
    };
    RtcDisplayCaptureOptions options = RtcDisplayCaptureOptions::fromConstraints(constraints);
    std::shared_ptr<RtcMediaStream> stream = co_await RtcDisplayCapture::capture(options);
    if (stream->videoTracks().isEmpty()) {
        stream->dispose();
        throw StateError(QStringLiteral("La cattura WebRTC non ha prodotto una traccia video."));
    }
    co_return stream;
}

RtcScreenSource RemoteControlHost::_desktopSourceForMonitor(int index)
{
    if (_monitors.size() != 1 || index != 0) {
        throw StateError(QStringLiteral("La traccia video sperimentale richiede un solo monitor Windows."));
    }
    const QList<RtcScreenSource> screens = RtcDisplayCapture::screens();
    if (screens.size() != 1) {
        throw StateError(QStringLiteral("Sorgente WebRTC non associabile con certezza al monitor %1.").arg(index));
    }
    return screens.first();
}

}  // namespace zembra
