#pragma once

#include <api/transport/network_control.h>

#include <memory>

namespace zembra {

// The stack's congestion controller (GoogCC) with a pacing factor of its own. A screen stream asks to
// be paced at about its target bitrate, so a busy screen's frame (tens of kilobytes) leaves over most
// of a frame interval; a remote screen wants each frame out at once. The controller's target bitrate,
// which the encoder follows, still bounds the average.
class RtcScreenPacingFactory : public webrtc::NetworkControllerFactoryInterface {
public:
    explicit RtcScreenPacingFactory(double pacingFactor);

    std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override;
    webrtc::TimeDelta GetProcessInterval() const override;

private:
    double _pacingFactor;
    std::unique_ptr<webrtc::NetworkControllerFactoryInterface> _base;
};

}  // namespace zembra
