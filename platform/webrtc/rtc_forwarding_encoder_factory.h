/*
 * Passes format lists, codec support queries and the encoder selector straight to a wrapped
 * factory, and leaves the making of encoders to a subclass. The advertised formats stay those of
 * the wrapped factory, so a subclass that puts in its own encoder must still serve every format
 * listed there.
 */
#pragma once

#include <api/video_codecs/video_encoder_factory.h>

#include <memory>

namespace zembra {

// A factory that answers everything from `base`; a subclass makes the encoders, from `base()`'s own
// or in their place.
class RtcForwardingEncoderFactory : public webrtc::VideoEncoderFactory {
public:
    // Takes sole ownership; `base` must not be null, since each query dereferences it unchecked.
    explicit RtcForwardingEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> base) : _base(std::move(base)) {}

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return _base->GetSupportedFormats(); }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return _base->GetImplementations(); }
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalabilityMode) const override
    {
        return _base->QueryCodecSupport(format, std::move(scalabilityMode));
    }
    std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override { return _base->GetEncoderSelector(); }

protected:
    webrtc::VideoEncoderFactory& base() const { return *_base; }

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> _base;
};

}  // namespace zembra
