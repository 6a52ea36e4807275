#pragma once

// A host-side peer for viewer tests: the five session channels, an optional video track, the
// host's offer through a signalling channel, and the host's answers to control requests.

#include "app/services/session/protocol/remote_control_protocol.h"
#include "app/services/signaling/signaling_channel.h"
#include "platform/async/async.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra::test {

class ProtocolTestHost {
public:
    struct Options {
        SignalingChannel* signaling = nullptr;
        RtcConfiguration configuration{};
        // Sent as soon as "control" opens.
        HostCapabilities capabilities{};
        // The desktop; none sends no video.
        std::shared_ptr<RtcMediaStreamTrack> videoTrack{};
        // Also opens "reverse_frames", as a host that takes the operator's JPEG frames would.
        bool reverseFramesChannel = false;
        // The answer to one control message; none answers nothing. Empty: answerRequest.
        std::function<std::optional<Json>(const Json& message)> reply{};
        // Sends every candidate first and the offer once gathering is complete.
        bool candidatesBeforeOffer = false;
        // Adds none of the viewer's candidates: the viewer must reach the host's own candidates.
        bool ignoreRemoteCandidates = false;
        // The relay configuration a "SetIceTransportMode" of "turn" switches to.
        std::optional<RtcConfiguration> relayConfiguration{};
    };

    explicit ProtocolTestHost(Options options);
    ~ProtocolTestHost();

    // Creates the peer connection, channels and track, subscribes and sends the offer.
    QCoro::Task<void> start();
    // A host offer with an ICE restart.
    QCoro::Task<void> restartIce();
    // A new host offer (after a codec or track change).
    QCoro::Task<void> renegotiate();
    // The mime type of the video the host sends now, empty before any.
    QString outboundCodec();

    // The host's own answer to a request, success for every kind.
    std::optional<Json> answerRequest(const Json& message);
    void sendControl(const Json& message);
    // Sends one data-channel text on `label`.
    void sendOn(const QString& label, const QString& text);

    RtcPeerConnection& pc() { return *_pc; }
    std::shared_ptr<RtcDataChannel> channel(const QString& label) const;
    bool connected() const { return _pc && _pc->connectionState() == RtcPeerConnectionState::connected; }

    // Every control message from the viewer, in arrival order.
    QList<Json> received;
    // Leaves the viewer's offers unanswered (they are still counted in remoteOffers).
    bool ignoreRemoteOffers = false;
    // Keeps the viewer's offers for later, as a host cut off from signalling finds them queued.
    bool holdRemoteOffers = false;
    // Answers the held offers, one after the other in arrival order.
    void releaseHeldOffers();
    QList<Json> receivedOfType(const QString& type) const;
    // Texts on "reverse_frames".
    QList<QString> reverseFrameMessages;
    QList<QString> offersSent;
    int answersSent = 0;
    int remoteOffers = 0;
    QList<RtcTrackEvent> tracks;

private:
    QCoro::Task<void> _onDescription(QString sdp, QString type);
    QCoro::Task<void> _onCandidate(Json candidate);
    void _onControl(const RtcDataChannelMessage& message);

    Options _options;
    std::unique_ptr<RtcPeerConnection> _pc;
    std::vector<std::shared_ptr<RtcDataChannel>> _channels;
    std::shared_ptr<RtcRtpSender> _videoSender;
    SerialChain _chain;
    bool _remoteApplied = false;
    std::vector<RtcIceCandidate> _queued;
    QStringList _heldOffers;
    EventSubscription _descriptions;
    EventSubscription _candidates;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra::test
