// The viewer's requests to the host and the operator's reverse screen share.

#include "app/services/session/viewer/remote_control_viewer.h"

#include "app/services/session/viewer/remote_control_viewer_log.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

namespace zembra {

using namespace viewer_log;

namespace {

const QString kSessionClosed = QStringLiteral("Sessione chiusa.");

}  // namespace

template <typename T>
QCoro::Task<T> RemoteControlViewer::_awaitAnswer(Completer<T> completion, std::chrono::milliseconds limit)
{
    auto timer = _options.timers(limit, [completion, limit]() mutable { completion.fail(TimeoutError(limit)); });
    T result = co_await completion;
    co_return result;
}

template <typename T, typename Expected>
QCoro::Task<RemoteControlViewer::RequestOutcome<T>> RemoteControlViewer::_request(PendingRequests<T, Expected>& pending,
                                                                                  QString requestId, Expected expected,
                                                                                  Json message,
                                                                                  std::chrono::milliseconds limit)
{
    const auto alive = _alive;
    auto completion = pending.add(requestId, std::move(expected));
    if (!_sendControlMessage(message)) {
        pending.remove(requestId);
        co_return RequestOutcome<T>{.end = RequestEnd::notSent, .value = {}};
    }
    RequestOutcome<T> outcome{.end = RequestEnd::answered, .value = {}};
    std::exception_ptr failure;
    try {
        outcome.value = co_await _awaitAnswer(completion, limit);
    } catch (const TimeoutError&) {
        outcome.end = RequestEnd::timedOut;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        pending.remove(requestId);
    }
    if (failure && outcome.end != RequestEnd::timedOut) {
        std::rethrow_exception(failure);
    }
    outcome.timeout = outcome.end == RequestEnd::timedOut ? failure : nullptr;
    co_return outcome;
}

// ---- Waiting requests ----------------------------------------------------------------------

QCoro::Task<bool> RemoteControlViewer::setMonitor(int index)
{
    if (_reverseScreenActive || _reverseTransition || _disposed) {
        co_return false;
    }
    const bool known = std::any_of(_monitors.begin(), _monitors.end(),
                                   [index](const ScreenMonitor& monitor) { return monitor.index == index; });
    if (!known) {
        co_return false;
    }
    if (index == _monitorIndex) {
        co_return true;
    }
    const QString requestId = _requestIds.next(ControlRequestKind::monitor);
    Json message = viewer_message::setMonitor(requestId, index);
    const std::monostate expected;
    const auto outcome = co_await _request(_pendingMonitor, requestId, expected, std::move(message), kMonitorTimeout);
    co_return outcome.end == RequestEnd::answered && outcome.value;
}

QCoro::Task<bool> RemoteControlViewer::setDesktopVideoQuality(DesktopVideoQualityPreset preset)
{
    if (!_presetsAvailable || _disposed) {
        co_return false;
    }
    const QString requestId = _requestIds.next(ControlRequestKind::desktopVideoQuality);
    Json message = viewer_message::setDesktopVideoQuality(requestId, preset);
    const auto outcome = co_await _request(_pendingQuality, requestId, preset, std::move(message), kQualityTimeout);
    if (outcome.end == RequestEnd::timedOut) {
        ZembraDiagnostics::log(kTagVideo, QStringLiteral("quality change timed out preset=") + preset.name());
    }
    co_return outcome.end == RequestEnd::answered && outcome.value;
}

QCoro::Task<void> RemoteControlViewer::_requestHostIceTransportMode(IceTransportMode mode)
{
    const QString requestId = _requestIds.next(ControlRequestKind::iceTransportMode);
    Json message = viewer_message::setIceTransportMode(requestId, mode);
    const std::monostate expected;
    const auto outcome = co_await _request(_pendingIceMode, requestId, expected, std::move(message), kIceModeTimeout);
    if (outcome.end == RequestEnd::notSent) {
        throw StateError(QStringLiteral("Canale viewer-host non disponibile."));
    }
    if (outcome.timeout) {
        std::rethrow_exception(outcome.timeout);
    }
    if (outcome.value) {
        throw StateError(*outcome.value);
    }
}

QCoro::Task<bool> RemoteControlViewer::setReverseInputEnabled(bool enabled)
{
    if (!_controlOpen() || _disposed) {
        co_return false;
    }
    const QString requestId = _requestIds.next(ControlRequestKind::reverseInput);
    Json message = viewer_message::setReverseInputEnabled(requestId, enabled);
    RequestOutcome<bool> outcome{.end = RequestEnd::timedOut, .value = false};
    try {
        outcome = co_await _request(_pendingReverseInput, requestId, enabled, std::move(message), kReverseInputTimeout);
    } catch (...) {
    }
    if (outcome.end != RequestEnd::answered) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("input permission ACK timed out enabled=") + boolText(enabled));
    }
    co_return outcome.end == RequestEnd::answered && outcome.value;
}

QCoro::Task<bool> RemoteControlViewer::setReverseScreenActive(bool active)
{
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("set reverse active=%1 supported=%2 control=%3")
                                            .arg(boolText(active), boolText(_reverseScreenSupported),
                                                 controlChannelStateForDebug()));
    if (!_reverseScreenSupported || _reverseTransition || _disposed) {
        co_return false;
    }
    if (active == _reverseScreenActive && !_reverseChangePending) {
        co_return true;
    }
    const auto alive = _alive;
    const bool inputWasAllowed = _normalInputAllowed;
    _reverseTransition = true;
    _reverseChangePending = true;
    _normalInputAllowed = false;
    const QString requestId = _requestIds.next(ControlRequestKind::reverseScreen);
    Json message = viewer_message::setReverseScreenActive(active, requestId);
    RequestOutcome<bool> outcome{.end = RequestEnd::timedOut, .value = false};
    try {
        outcome = co_await _request(_pendingReverseScreen, requestId, active, std::move(message), kReverseScreenTimeout);
    } catch (...) {
    }
    if (!*alive) {
        co_return false;
    }
    _reverseTransition = false;
    if (outcome.end == RequestEnd::notSent) {
        _reverseChangePending = false;
        _normalInputAllowed = inputWasAllowed;
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("reverse control message was not sent"));
        co_return false;
    }
    // Unconfirmed: the host may have switched, so input stays blocked until a later answer.
    if (outcome.end == RequestEnd::timedOut) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("screen mode ACK timed out active=") + boolText(active));
    }
    co_return outcome.end == RequestEnd::answered && outcome.value;
}

// ---- Answers -------------------------------------------------------------------------------

void RemoteControlViewer::_onRequestAnswer(const MonitorChangeResultMessage& answer)
{
    auto entry = _pendingMonitor.take(answer.requestId);
    // A late success still tells which monitor the host shows now.
    if (answer.success && answer.monitorIndex) {
        _monitorIndex = *answer.monitorIndex;
    }
    if (entry) {
        entry->completion.complete(answer.success);
    }
}

void RemoteControlViewer::_onRequestAnswer(const DesktopVideoQualityResultMessage& answer)
{
    auto entry = _pendingQuality.take(answer.requestId);
    if (!entry) {
        return;
    }
    const bool confirmed = answer.success && answer.quality == entry->expected.name();
    if (confirmed) {
        _confirmDesktopVideoQuality(answer.quality);
    } else {
        ZembraDiagnostics::log(kTagVideo,
                               QStringLiteral("quality change rejected: ") +
                                   answer.error.value_or(QStringLiteral("profile not confirmed")));
    }
    entry->completion.complete(confirmed);
}

void RemoteControlViewer::_onRequestAnswer(const DesktopVideoCodecResultMessage& answer)
{
    auto entry = _pendingCodec.take(answer.requestId);
    if (!entry) {
        return;
    }
    if (answer.success && answer.codec == entry->expected.name()) {
        entry->completion.complete(std::nullopt);
    } else {
        entry->completion.complete(answer.error.value_or(QStringLiteral("Codec non confermato.")));
    }
}

void RemoteControlViewer::_onRequestAnswer(const IceTransportModeResultMessage& answer)
{
    auto entry = _pendingIceMode.take(answer.requestId);
    if (!entry) {
        return;
    }
    if (answer.success) {
        entry->completion.complete(std::nullopt);
    } else {
        entry->completion.complete(answer.error.value_or(QStringLiteral("Cambio ICE rifiutato.")));
    }
}

void RemoteControlViewer::_onRequestAnswer(const RemotePowerShellResult& result)
{
    _powerShellResults.add(result);
}

void RemoteControlViewer::_onRequestAnswer(const RemoteElevatedExecutableResult& result)
{
    _elevatedResults.add(result);
}

void RemoteControlViewer::_onRequestAnswer(const ReverseInputPermissionResultMessage& answer)
{
    auto entry = _pendingReverseInput.take(answer.requestId);
    if (!entry) {
        return;
    }
    const bool result = answer.success && answer.enabled == entry->expected;
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("input permission ACK enabled=%1 success=%2")
                                            .arg(boolText(entry->expected), boolText(result)));
    entry->completion.complete(result);
}

void RemoteControlViewer::_onRequestAnswer(const ReverseScreenModeResultMessage& answer)
{
    auto entry = _pendingReverseScreen.take(answer.requestId);
    if (!entry) {
        return;
    }
    const bool actual = answer.active;
    const bool result = answer.success && actual == entry->expected;
    _reverseScreenActive = actual;
    _reverseChangePending = false;
    _normalInputAllowed = !actual;
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("screen mode ACK requested=%1 actual=%2 success=%3")
                                            .arg(boolText(entry->expected), boolText(actual), boolText(result)));
    entry->completion.complete(result);
}

void RemoteControlViewer::_confirmDesktopVideoQuality(const std::optional<QString>& name)
{
    if (!name) {
        return;
    }
    const auto preset = DesktopVideoQualityPreset::fromName(*name);
    if (!preset) {
        ZembraDiagnostics::log(kTagVideo, QStringLiteral("invalid confirmed quality: ") + *name);
        return;
    }
    if (_options.onDesktopVideoQualityConfirmed) {
        _options.onDesktopVideoQualityConfirmed(*preset);
    }
}

void RemoteControlViewer::_confirmStatsQuality(const std::optional<QString>& name)
{
    bool expected = false;
    for (const auto& [id, entry] : _pendingQuality.entries()) {
        expected = expected || (name && entry.expected.name() == *name);
    }
    if (_pendingQuality.empty() || expected) {
        _confirmDesktopVideoQuality(name);
    }
    if (!name) {
        return;
    }
    for (const auto& [id, entry] : _pendingQuality.entries()) {
        if (entry.expected.name() == *name) {
            Completer<bool> completion = entry.completion;
            completion.complete(true);
        }
    }
}

void RemoteControlViewer::_completePendingAtDispose()
{
    for (auto& entry : _pendingMonitor.takeAll()) {
        entry.completion.complete(false);
    }
    for (auto& entry : _pendingQuality.takeAll()) {
        entry.completion.complete(false);
    }
    for (auto& entry : _pendingCodec.takeAll()) {
        entry.completion.complete(kSessionClosed);
    }
    // Left to their time-outs these would resume a viewer whose connection is gone.
    for (auto& entry : _pendingIceMode.takeAll()) {
        entry.completion.complete(kSessionClosed);
    }
    for (auto& entry : _pendingReverseInput.takeAll()) {
        entry.completion.complete(false);
    }
    for (auto& entry : _pendingReverseScreen.takeAll()) {
        entry.completion.complete(false);
    }
}

EventSubscription RemoteControlViewer::onPowerShellResult(std::function<void(const RemotePowerShellResult&)> listener,
                                                          std::function<void()> onDone)
{
    return _powerShellResults.listen(std::move(listener), std::move(onDone));
}

EventSubscription RemoteControlViewer::onElevatedExecutableResult(
    std::function<void(const RemoteElevatedExecutableResult&)> listener, std::function<void()> onDone)
{
    return _elevatedResults.listen(std::move(listener), std::move(onDone));
}

// ---- Fire-and-forget requests --------------------------------------------------------------

std::optional<QString> RemoteControlViewer::runPowerShell(const QString& command)
{
    if (_disposed || !_controlOpen() || command.trimmed().isEmpty()) {
        return std::nullopt;
    }
    const QString requestId = _requestIds.next(ControlRequestKind::elevated);
    if (!_sendControlMessage(viewer_message::powerShellCommand(requestId, command))) {
        return std::nullopt;
    }
    return requestId;
}

std::optional<QString> RemoteControlViewer::launchElevatedExecutable(const QString& path, const QStringList& args)
{
    if (_disposed || !_controlOpen() || path.trimmed().isEmpty()) {
        return std::nullopt;
    }
    const QString requestId = _requestIds.next(ControlRequestKind::elevated);
    if (!_sendControlMessage(viewer_message::launchElevatedExecutable(requestId, path, args))) {
        return std::nullopt;
    }
    return requestId;
}

void RemoteControlViewer::minimizeHostWindow()
{
    sendInput(viewer_message::minimizeHostWindow());
}

void RemoteControlViewer::setRemoteWallpaperVisible(bool visible)
{
    sendInput(viewer_message::setDesktopWallpaperVisible(visible));
}

// ---- Reverse screen share ------------------------------------------------------------------

QCoro::Task<void> RemoteControlViewer::startReverseMediaShare(std::shared_ptr<RtcMediaStream> stream)
{
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("attach browser media disposed=%1 peer=%2 supported=%3 connection=%4")
                                            .arg(boolText(_disposed), boolText(_pc != nullptr),
                                                 boolText(_reverseScreenSupported),
                                                 _pc ? rtcName(_pc->connectionState()) : QStringLiteral("missing")));
    if (_disposed || !_pc || !_reverseScreenSupported) {
        stream->dispose();
        throw StateError(QStringLiteral("Il QS remoto non supporta la condivisione video."));
    }
    const auto videoTracks = stream->videoTracks();
    if (videoTracks.isEmpty()) {
        stream->dispose();
        throw StateError(QStringLiteral("La cattura schermo non ha una traccia video."));
    }
    const auto alive = _alive;
    std::exception_ptr failure;
    try {
        _reverseSender = _pc->addTrack(videoTracks.first(), {stream->id()});
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("video track added to peer"));
        _reverseStream = stream;
        if (_options.onReverseLocalStream) {
            _options.onReverseLocalStream(stream);
        }
        SerialChain::Job renegotiate = [this] { return _renegotiateReverseMedia(); };
        co_await _runOnChain(std::move(renegotiate));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (!*alive) {
        stream->dispose();
        std::rethrow_exception(failure);
    }
    if (_reverseSender) {
        if (const auto cleanup = removeReverseSender(*_pc, _reverseSender)) {
            ZembraDiagnostics::log(kTagReverse, QStringLiteral("sender cleanup failed: ") + errorText(cleanup));
        }
    }
    _reverseSender.reset();
    _reverseStream.reset();
    if (_options.onReverseLocalStream) {
        _options.onReverseLocalStream(nullptr);
    }
    stream->dispose();
    std::rethrow_exception(failure);
}

std::exception_ptr removeReverseSender(RtcPeerConnection& peer, const std::shared_ptr<RtcRtpSender>& sender)
{
    try {
        peer.removeTrack(sender);
        return nullptr;
    } catch (...) {
        // The library's own text is English and says nothing the person can act on.
        return std::make_exception_ptr(StateError(QStringLiteral("Impossibile rimuovere la traccia video inversa.")));
    }
}

QCoro::Task<void> RemoteControlViewer::_renegotiateReverseMedia()
{
    const auto alive = _alive;
    if (!_pc || _disposed) {
        throw StateError(QStringLiteral("Peer viewer non disponibile."));
    }
    const auto queried = _pc->signalingState();
    const auto signalingState = queried.value_or(_pc->cachedSignalingState());
    ZembraDiagnostics::log(kTagReverse, QStringLiteral("renegotiation start signaling=%1 connection=%2")
                                            .arg(rtcName(signalingState), rtcName(_pc->connectionState())));
    if (signalingState != RtcSignalingState::stable) {
        throw StateError(QStringLiteral("Peer WebRTC non pronto per rinegoziare il video."));
    }
    auto offer = co_await _pc->createOffer();
    if (!*alive || _disposed) {
        throw StateError(QStringLiteral("Peer viewer non disponibile."));
    }
    const QString sdp = co_await _setLocalAndReadBack(std::move(offer));
    if (!*alive || _disposed) {
        throw StateError(QStringLiteral("Peer viewer non disponibile."));
    }
    if (sdp.isEmpty()) {
        throw StateError(QStringLiteral("Reverse screen offer has no SDP."));
    }
    ZembraDiagnostics::log(kTagReverse,
                           QStringLiteral("renegotiation offer ready videoSections=%1").arg(_countVideoSections(sdp)));
    co_await _sendDescription(QStringLiteral("offer"), sdp);
    if (*alive) {
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("renegotiation offer sent"));
    }
}

QCoro::Task<void> RemoteControlViewer::stopReverseScreenShare()
{
    const auto alive = _alive;
    if (_reverseScreenSupported && !_disposed && (_reverseScreenActive || _reverseChangePending)) {
        const bool normal = co_await setReverseScreenActive(false);
        if (!*alive) {
            co_return;
        }
        if (!normal) {
            throw StateError(QStringLiteral("Il QS non ha confermato il ripristino della modalità normale."));
        }
    }
    const auto sender = std::exchange(_reverseSender, nullptr);
    const auto stream = std::exchange(_reverseStream, nullptr);
    std::exception_ptr detachFailure;
    if (sender && _pc) {
        detachFailure = removeReverseSender(*_pc, sender);
        if (detachFailure) {
            ZembraDiagnostics::print(QStringLiteral("Zembra reverse sender detach error: ") + errorText(detachFailure));
        }
    }
    if (stream) {
        stream->dispose();
    }
    if (_options.onReverseLocalStream) {
        _options.onReverseLocalStream(nullptr);
    }
    if (sender && !_disposed) {
        try {
            SerialChain::Job renegotiate = [this] { return _renegotiateReverseMedia(); };
            co_await _runOnChain(std::move(renegotiate));
        } catch (const std::exception& error) {
            if (*alive) {
                ZembraDiagnostics::print(QStringLiteral("Zembra reverse stop negotiation error: ") + errorText(error));
            }
        }
    }
    // The host would go on receiving the track: the caller must hear that the stop did not take.
    if (detachFailure) {
        std::rethrow_exception(detachFailure);
    }
}

bool reverseFrameFits(quint64 bufferedAmount)
{
    return bufferedAmount <= RemoteControlViewer::kReverseFrameBufferLimit;
}

QCoro::Task<void> RemoteControlViewer::sendReverseFrame(CapturedFrameChunks chunks)
{
    const auto alive = _alive;
    const auto channel = _channels->reverseFrames;
    const int pieceCount = int(chunks.chunks.size());
    const auto blocked = [&](std::optional<quint64> buffered) {
        if (std::exchange(_reverseBlockedLogged, true)) {
            return;
        }
        ZembraDiagnostics::log(kTagReverse, QStringLiteral("JPEG send blocked channel=%1 buffered=%2 chunks=%3")
                                                .arg(channel ? rtcName(channel->state()) : QStringLiteral("missing"))
                                                .arg(buffered ? qint64(*buffered) : qint64(-1))
                                                .arg(pieceCount));
    };
    const auto open = [&] { return *alive && !_disposed && channel && channel->state() == RtcDataChannelState::open; };
    if (!open() || pieceCount == 0) {
        blocked(channel ? std::optional<quint64>(channel->bufferedAmount()) : std::nullopt);
        co_return;
    }
    bool first = true;
    for (const auto& chunk : jpegFrameChunks(chunks.frameId, chunks.width, chunks.height, chunks.chunks)) {
        // Checked before every piece, not once per frame: a frame of several MB is never queued whole.
        const quint64 buffered = co_await channel->currentBufferedAmount();
        if (!*alive) {
            co_return;
        }
        if (!open() || !reverseFrameFits(buffered)) {
            blocked(buffered);
            co_return;
        }
        if (std::exchange(first, false)) {
            _reverseBlockedLogged = false;
            ++_reverseFramesSent;
            if (_reverseFramesSent == 1 || _reverseFramesSent % 50 == 0) {
                ZembraDiagnostics::log(kTagReverse, QStringLiteral("sending JPEG frame count=%1 size=%2x%3 chunks=%4")
                                                        .arg(_reverseFramesSent)
                                                        .arg(chunks.width)
                                                        .arg(chunks.height)
                                                        .arg(pieceCount));
            }
        }
        try {
            channel->sendText(QString::fromUtf8(encodeJpegFrameChunk(chunk)));
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(kTagReverse, QStringLiteral("JPEG chunk not sent: ") + errorText(error));
            co_return;
        }
    }
}

}  // namespace zembra
