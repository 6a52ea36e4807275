/*
 * Wraps the stack's GoogCC congestion controller so that packets are paced by a fixed factor,
 * whatever factor the streams ask for. The factory builds a GoogCC controller and puts it inside a
 * forwarding wrapper, which the stack then drives. The factor goes in at two points: the
 * configuration the controller starts with, and each streams message that arrives later. The
 * updates GoogCC returns pass through unchanged, so the target bitrate remains its decision.
 */
#include "platform/webrtc/rtc_screen_pacing.h"

#include <api/transport/goog_cc_factory.h>

namespace zembra {

namespace {

// Forwards everything to the stack's controller; only the pacing factor a stream asks for is
// replaced by ours.
class ScreenPacingController : public webrtc::NetworkControllerInterface {
public:
    // Takes sole ownership of `base`, which must not be null because the handlers below call it
    // directly.
    ScreenPacingController(std::unique_ptr<webrtc::NetworkControllerInterface> base, double pacingFactor)
        : _base(std::move(base))
        , _pacingFactor(pacingFactor)
    {
    }

    webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability message) override
    {
        return _base->OnNetworkAvailability(message);
    }
    webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange message) override
    {
        return _base->OnNetworkRouteChange(message);
    }
    webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval message) override
    {
        return _base->OnProcessInterval(message);
    }
    webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport message) override
    {
        return _base->OnRemoteBitrateReport(message);
    }
    webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate message) override
    {
        return _base->OnRoundTripTimeUpdate(message);
    }
    webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket message) override
    {
        return _base->OnSentPacket(message);
    }
    webrtc::NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket message) override
    {
        return _base->OnReceivedPacket(message);
    }
    webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig message) override
    {
        // The message is this call's own copy, so the change reaches nobody but the wrapped
        // controller. It replaces the factor a stream asked for and fills in one that was left
        // unset. Without it, the next streams message would bring the stream's own factor back.
        message.pacing_factor = _pacingFactor;
        return _base->OnStreamsConfig(message);
    }
    webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints message) override
    {
        return _base->OnTargetRateConstraints(message);
    }
    webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport message) override
    {
        return _base->OnTransportLossReport(message);
    }
    webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback message) override
    {
        return _base->OnTransportPacketsFeedback(message);
    }
    webrtc::NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate message) override
    {
        return _base->OnNetworkStateEstimate(message);
    }

private:
    std::unique_ptr<webrtc::NetworkControllerInterface> _base;
    double _pacingFactor;
};

}  // namespace

RtcScreenPacingFactory::RtcScreenPacingFactory(double pacingFactor)
    : _pacingFactor(pacingFactor)
    , _base(std::make_unique<webrtc::GoogCcNetworkControllerFactory>())
{
}

std::unique_ptr<webrtc::NetworkControllerInterface> RtcScreenPacingFactory::Create(
    webrtc::NetworkControllerConfig config)
{
    // Covers the time before the first streams message, when OnStreamsConfig has not yet had a
    // chance to set the factor.
    config.stream_based_config.pacing_factor = _pacingFactor;
    return std::make_unique<ScreenPacingController>(_base->Create(std::move(config)), _pacingFactor);
}

webrtc::TimeDelta RtcScreenPacingFactory::GetProcessInterval() const
{
    // The wrapper has no periodic work of its own, so GoogCC's interval applies as it is.
    return _base->GetProcessInterval();
}

}  // namespace zembra
