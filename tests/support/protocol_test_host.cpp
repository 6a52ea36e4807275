/*
 * Plays the host side of a WebRTC session against a viewer under test. start() builds the peer
 * connection with its data channels, subscribes to signalling and sends the offer. Incoming
 * descriptions and candidates are queued on one chain, while control messages are answered either
 * by the test's own callback or by answerRequest(). Public lists and counters record the traffic
 * for the test to check. The destructor clears a shared flag, which start() and _onDescription()
 * check after waiting.
 */
#include "tests/support/protocol_test_host.h"

#include "app/services/session/protocol/remote_control_ice.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"

namespace zembra::test {

ProtocolTestHost::ProtocolTestHost(Options options) : _options(std::move(options)) {}

ProtocolTestHost::~ProtocolTestHost()
{
    *_alive = false;
    // The callbacks capture this object, but channel() hands out shared pointers, so a channel can
    // outlive the host. Clearing them keeps late events from reaching a destroyed object.
    for (const auto& channel : _channels) {
        channel->setCallbacks({});
    }
    // Null when start() was never run.
    if (_pc) {
        _pc->dispose();
    }
}

QCoro::Task<void> ProtocolTestHost::start()
{
    _pc = RtcFactory::instance().createPeerConnection(
        _options.configuration,
        {.onIceCandidate =
             [this](const RtcIceCandidate& candidate) {
                 _options.signaling->sendCandidate(iceCandidateMap(
                     {.candidate = candidate.candidate, .sdpMid = candidate.sdpMid, .sdpMLineIndex = candidate.sdpMLineIndex}));
             },
         .onTrack = [this](const RtcTrackEvent& event) { tracks << event; }});
    // The channels must exist before createOffer(), because an offer only describes data channels
    // if one has been created by then.
    for (const auto& channel : sessionDataChannels()) {
        RtcDataChannelInit init{.ordered = channel.ordered, .maxRetransmits = channel.maxRetransmits,
                                .maxPacketLifeTime = std::nullopt, .protocol = channel.protocol};
        _channels.push_back(_pc->createDataChannel(channel.label, init));
    }
    if (_options.reverseFramesChannel) {
        _channels.push_back(_pc->createDataChannel(QString::fromLatin1(kReverseFramesChannel)));
        _channels.back()->setCallbacks(
            {.onMessage = [this](const RtcDataChannelMessage& message) { reverseFrameMessages << message.text(); }});
    }
    // The lookup result is used unchecked, so sessionDataChannels() has to include the control
    // channel.
    channel(kControlChannel)->setCallbacks(
        {.onStateChange =
             [this](RtcDataChannelState state) {
                 // sendOn() drops text for a channel that is not open, so the capabilities wait
                 // for this state.
                 if (state == RtcDataChannelState::open) {
                     sendControl(host_message::hostCapabilities(_options.capabilities));
                 }
             },
         .onMessage = [this](const RtcDataChannelMessage& message) { _onControl(message); }});
    if (_options.videoTrack) {
        _videoSender = _pc->addTrack(_options.videoTrack, {QStringLiteral("zembra-desktop")});
    }
    // Both subscriptions are in place before the offer goes out, so a quick answer or candidate
    // finds its handler.
    _descriptions = _options.signaling->onDescription([this](const QString& sdp, const QString& type) {
        _chain.enqueue([this, sdp, type] { return _onDescription(sdp, type); });
    });
    _candidates = _options.signaling->onCandidate([this](const Json& candidate) {
        _chain.enqueue([this, candidate] { return _onCandidate(candidate); });
    });
    auto offer = co_await _pc->createOffer();
    co_await _pc->setLocalDescription(offer);
    if (_options.candidatesBeforeOffer) {
        // The coroutine holds its own reference to the flag, because this object may be destroyed
        // during a wait. The loop reads the flag before it touches _pc.
        const auto alive = _alive;
        while (*alive && _pc->iceGatheringState() != RtcIceGatheringState::complete) {
            co_await delay(std::chrono::milliseconds(50));
        }
        // Lets the candidate pushes reach the backend first.
        co_await delay(std::chrono::milliseconds(1500));
        if (!*alive) {
            co_return;
        }
    }
    offersSent << offer.sdp;
    co_await _options.signaling->sendDescription(QStringLiteral("offer"), offer.sdp);
}

// Completes once the offer has been sent. The viewer's answer arrives later through the
// description subscription and is applied by _onDescription(); renegotiate() works the same way.
QCoro::Task<void> ProtocolTestHost::restartIce()
{
    _pc->restartIce();
    const RtcOfferOptions restart{.iceRestart = true};
    auto offer = co_await _pc->createOffer(restart);
    co_await _pc->setLocalDescription(offer);
    offersSent << offer.sdp;
    co_await _options.signaling->sendDescription(QStringLiteral("offer"), offer.sdp);
}

QCoro::Task<void> ProtocolTestHost::renegotiate()
{
    auto offer = co_await _pc->createOffer();
    co_await _pc->setLocalDescription(offer);
    offersSent << offer.sdp;
    co_await _options.signaling->sendDescription(QStringLiteral("offer"), offer.sdp);
}

// Follows the link between two stats reports: the outbound video report names a codecId, and the
// report with that id holds the mime type. For example, codecId "C1" leads to report "C1" with
// "video/VP8". With several outbound video reports, the last one decides.
QString ProtocolTestHost::outboundCodec()
{
    const auto reports = runTask(_pc->getStats());
    QString codecId;
    for (const auto& report : reports) {
        if (report.type == QLatin1String("outbound-rtp") && json::text(report.values, "kind") == QLatin1String("video")) {
            codecId = json::text(report.values, "codecId");
        }
    }
    for (const auto& report : reports) {
        if (report.id == codecId) {
            return json::text(report.values, "mimeType");
        }
    }
    return {};
}

// Handles both the viewer's answers and its own offers. The strings are taken by value so that
// they live in the coroutine frame across each co_await.
QCoro::Task<void> ProtocolTestHost::_onDescription(QString sdp, QString type)
{
    const auto alive = _alive;
    if (!_pc) {
        co_return;
    }
    if (type == QLatin1String("offer") && ignoreRemoteOffers) {
        ++remoteOffers;
        co_return;
    }
    if (type == QLatin1String("offer") && holdRemoteOffers) {
        // A held offer is not counted yet; remoteOffers rises when it is released and applied.
        _heldOffers << sdp;
        co_return;
    }
    RtcSessionDescription remote{.type = type, .sdp = sdp};
    co_await _pc->setRemoteDescription(std::move(remote));
    if (!*alive) {
        co_return;
    }
    _remoteApplied = true;
    // Candidates can only be added once a remote description is set, so those that came earlier
    // are added now. The exchange empties the queue first, and a rejected candidate does not stop
    // the ones after it.
    for (auto& candidate : std::exchange(_queued, {})) {
        try {
            co_await _pc->addIceCandidate(candidate);
        } catch (const std::exception&) {
        }
    }
    if (type == QLatin1String("offer")) {
        ++remoteOffers;
        auto answer = co_await _pc->createAnswer();
        co_await _pc->setLocalDescription(answer);
        ++answersSent;
        co_await _options.signaling->sendDescription(QStringLiteral("answer"), answer.sdp);
    }
}

void ProtocolTestHost::releaseHeldOffers()
{
    // Cleared before the offers are queued again, otherwise _onDescription() would put them
    // straight back into _heldOffers.
    holdRemoteOffers = false;
    for (const QString& sdp : std::exchange(_heldOffers, {})) {
        _chain.enqueue([this, sdp] { return _onDescription(sdp, QStringLiteral("offer")); });
    }
}

QCoro::Task<void> ProtocolTestHost::_onCandidate(Json map)
{
    if (_options.ignoreRemoteCandidates) {
        co_return;
    }
    const auto fields = _candidateFromMap(map);
    RtcIceCandidate candidate{.candidate = fields.candidate.value_or(QString()), .sdpMid = fields.sdpMid,
                              .sdpMLineIndex = fields.sdpMLineIndex};
    // _remoteApplied is never reset, so after the first remote description candidates go directly
    // to the connection, even during a renegotiation.
    if (!_remoteApplied) {
        _queued.push_back(candidate);
        co_return;
    }
    try {
        co_await _pc->addIceCandidate(candidate);
    } catch (const std::exception&) {
    }
}

void ProtocolTestHost::_onControl(const RtcDataChannelMessage& message)
{
    // A message that cannot be decoded is neither recorded nor answered.
    const auto decoded = decodeControlMessage(message.data, message.binary);
    if (!decoded) {
        return;
    }
    // Recorded before the answer is worked out, so a reply callback that looks at this list
    // already finds the message there.
    received << *decoded;
    const auto answer = _options.reply ? _options.reply(*decoded) : answerRequest(*decoded);
    if (answer) {
        sendControl(*answer);
    }
}

std::optional<Json> ProtocolTestHost::answerRequest(const Json& message)
{
    const QString type = json::text(message, "type");
    const QString id = json::text(message, "requestId");
    if (type == QLatin1String("SetMonitor")) {
        return host_message::monitorChangeResult(id, true, int(json::integerOr(message, "index", 0)));
    }
    if (type == QLatin1String("SetDesktopVideoQuality")) {
        // An unknown quality name is reported as a failure, with balanced as the preset.
        const auto preset = DesktopVideoQualityPreset::fromName(json::text(message, "quality"));
        return host_message::desktopVideoQualityResult(id, preset.has_value(),
                                                       preset.value_or(DesktopVideoQualityPreset::balanced));
    }
    if (type == QLatin1String("SetIceTransportMode")) {
        const auto mode = iceTransportModeFromName(json::text(message, "mode"));
        // "turn" without a relay configuration takes the second branch and applies the standard
        // configuration. An unknown mode changes nothing and is reported as a failure. New ICE
        // settings take effect at the next gathering, such as the one restartIce() brings about.
        if (mode == IceTransportMode::turn && _options.relayConfiguration) {
            _pc->setConfiguration(*_options.relayConfiguration);
        } else if (mode) {
            _pc->setConfiguration(_options.configuration);
        }
        return host_message::iceTransportModeResult(id, mode.has_value(), std::nullopt);
    }
    if (type == QLatin1String("SetReverseScreenActive")) {
        const bool active = json::flag(message, "active");
        const bool accepted = _options.capabilities.reverseScreen;
        // Without the reverse screen capability, a request with active true gets false for both
        // values.
        return host_message::reverseScreenModeResult(id, accepted, accepted && active);
    }
    if (type == QLatin1String("SetReverseInputEnabled")) {
        return host_message::reverseInputPermissionResult(id, true, json::flag(message, "enabled"));
    }
    if (type == QLatin1String("PowerShellCommand")) {
        // Nothing is executed: the command's own text comes back in the result, with 0 before it.
        return host_message::powerShellResult(id, 0, json::text(message, "command"), {}, false);
    }
    // For other types _onControl() sends nothing back.
    return std::nullopt;
}

void ProtocolTestHost::sendControl(const Json& message)
{
    sendOn(QString::fromLatin1(kControlChannel), QString::fromUtf8(encodeControlMessage(message)));
}

void ProtocolTestHost::sendOn(const QString& label, const QString& text)
{
    // Text for an unknown label or a channel that is not open is dropped silently, so a test has
    // to wait for the channel to open before it relies on delivery.
    if (const auto target = channel(label); target && target->state() == RtcDataChannelState::open) {
        target->sendText(text);
    }
}

std::shared_ptr<RtcDataChannel> ProtocolTestHost::channel(const QString& label) const
{
    for (const auto& candidate : _channels) {
        if (candidate->label() == label) {
            return candidate;
        }
    }
    return nullptr;
}

QList<Json> ProtocolTestHost::receivedOfType(const QString& type) const
{
    QList<Json> matching;
    for (const auto& message : received) {
        if (json::text(message, "type") == type) {
            matching << message;
        }
    }
    return matching;
}

}  // namespace zembra::test
