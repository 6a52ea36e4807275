#pragma once

#include "platform/webrtc/rtc_forwarding_encoder_factory.h"
#include "platform/webrtc/rtc_types.h"

#include <memory>

namespace zembra {

// The stack's encoders, made to follow a screen that starts moving after a still moment.
// - The frame rate their rate control plans for is held at the stream's frame rate. The stack passes
//   the rate it measured over the last seconds; a screen sends frames only as it changes, so after a
//   still moment that rate is a few frames a second, and the first frames of a moving screen each get
//   the budget of several: the encoder overshoots, then drops frames for seconds to make up for it.
// - The codec does not drop frames of its own: a screen frame it drops makes the next one, a longer
//   move, dearer still, so near its lowest quality it falls into dropping most frames.
// - Nothing else keeps a moving screen within its target (the stack trusts the codec's rate control
//   and drops nothing in front of it): while the frames cost twice the target, the picture is
//   scaled down (RtcScreenScale), the codec set up again at that size from a key frame.
class RtcScreenEncoderFactory : public RtcForwardingEncoderFactory {
public:
    using RtcForwardingEncoderFactory::RtcForwardingEncoderFactory;

    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

    // Frames handed to the process's screen encoders and frames they put out, since the start.
    static RtcEncoderCounts counts();
};

}  // namespace zembra
