#pragma once

#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_types.h"

#include <functional>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// One peer connection. Every callback runs on the Qt main thread; none runs after dispose().
// Failing operations throw PlatformError (code "webrtc", the stack's message).
class RtcPeerConnection {
public:
    struct Callbacks {
        std::function<void(RtcPeerConnectionState)> onConnectionState;
        std::function<void(RtcIceConnectionState)> onIceConnectionState;
        std::function<void(RtcIceGatheringState)> onIceGatheringState;
        std::function<void(RtcSignalingState)> onSignalingState;
        std::function<void(const RtcIceCandidate&)> onIceCandidate;
        std::function<void(const RtcTrackEvent&)> onTrack;
        std::function<void(std::shared_ptr<RtcDataChannel>)> onDataChannel;
    };

    struct Impl;
    explicit RtcPeerConnection(std::shared_ptr<Impl> impl);
    ~RtcPeerConnection();
    RtcPeerConnection(const RtcPeerConnection&) = delete;
    RtcPeerConnection& operator=(const RtcPeerConnection&) = delete;

    QCoro::Task<RtcSessionDescription> createOffer(RtcOfferOptions options = {});
    QCoro::Task<RtcSessionDescription> createAnswer();
    // A description of type "rollback" returns to stable from have-local-offer / have-remote-offer.
    QCoro::Task<void> setLocalDescription(RtcSessionDescription description);
    QCoro::Task<void> setRemoteDescription(RtcSessionDescription description);
    std::optional<RtcSessionDescription> localDescription() const;
    std::optional<RtcSessionDescription> remoteDescription() const;

    // Asks the stack; none once closed or disposed.
    std::optional<RtcSignalingState> signalingState() const;
    // The state as last reported on the main thread.
    RtcSignalingState cachedSignalingState() const;
    RtcPeerConnectionState connectionState() const;
    RtcIceConnectionState iceConnectionState() const;
    RtcIceGatheringState iceGatheringState() const;

    QCoro::Task<void> addIceCandidate(RtcIceCandidate candidate);
    // The next offer restarts ICE.
    void restartIce();
    // Replaces servers and policy of the live connection; a new policy takes effect with an ICE restart.
    void setConfiguration(const RtcConfiguration& configuration);
    RtcConfiguration configuration() const;

    QCoro::Task<QList<RtcStatsReport>> getStats();

    std::shared_ptr<RtcDataChannel> createDataChannel(const QString& label, const RtcDataChannelInit& init = {});
    std::shared_ptr<RtcRtpSender> addTrack(std::shared_ptr<RtcMediaStreamTrack> track, const QStringList& streamIds = {});
    void removeTrack(const std::shared_ptr<RtcRtpSender>& sender);
    QList<std::shared_ptr<RtcRtpSender>> senders() const;
    QList<std::shared_ptr<RtcRtpReceiver>> receivers() const;
    QList<std::shared_ptr<RtcRtpTransceiver>> transceivers() const;

    // Closes the connection; its channels count as closed. Idempotent.
    void close();
    // Closes and releases everything of the native stack; later calls throw StateError. Idempotent.
    void dispose();
    bool disposed() const;

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace zembra
