#pragma once

#include "platform/webrtc/rtc_forwarding_encoder_factory.h"

#include <memory>

namespace zembra {

// The stack's encoders, except that VP8 comes from libvpx directly so that a screen stream's encoder
// codes only the blocks that changed lately (RtcScreenChangeMap): on a still screen a frame then
// costs what its change costs, not a whole picture's search for what did not move. Other streams
// (and screens sent in several layers, whose frames do not all refresh the picture the next one is
// coded against) are coded whole.
class RtcScreenVp8EncoderFactory : public RtcForwardingEncoderFactory {
public:
    using RtcForwardingEncoderFactory::RtcForwardingEncoderFactory;

    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;
};

}  // namespace zembra
