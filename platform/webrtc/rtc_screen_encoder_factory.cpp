#include "platform/webrtc/rtc_screen_encoder_factory.h"

#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>

#include <algorithm>
#include <atomic>

namespace zembra {

namespace {

std::atomic<quint64> framesIn{0};
std::atomic<quint64> framesOut{0};

// Counts what the encoder puts out on its way to the stack.
class CountingCallback : public webrtc::EncodedImageCallback {
public:
    explicit CountingCallback(webrtc::EncodedImageCallback* base) : _base(base) {}

    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override
    {
        ++framesOut;
        return _base->OnEncodedImage(image, info);
    }

    void OnDroppedFrame(DropReason reason) override { _base->OnDroppedFrame(reason); }

private:
    webrtc::EncodedImageCallback* _base;
};

class ScreenRateEncoder : public webrtc::VideoEncoder {
public:
    explicit ScreenRateEncoder(std::unique_ptr<webrtc::VideoEncoder> base) : _base(std::move(base)) {}

    void SetFecControllerOverride(webrtc::FecControllerOverride* fecControllerOverride) override
    {
        _base->SetFecControllerOverride(fecControllerOverride);
    }

    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override
    {
        if (!codec || codec->mode != webrtc::VideoCodecMode::kScreensharing) {
            _screenFrameRate = 0;
            return _base->InitEncode(codec, settings);
        }
        _screenFrameRate = double(codec->maxFramerate);
        webrtc::VideoCodec screen = *codec;
        screen.SetFrameDropEnabled(false);
        return _base->InitEncode(&screen, settings);
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override
    {
        _callback = callback ? std::make_unique<CountingCallback>(callback) : nullptr;
        return _base->RegisterEncodeCompleteCallback(_callback.get());
    }

    int32_t Release() override { return _base->Release(); }

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override
    {
        ++framesIn;
        return _base->Encode(frame, frameTypes);
    }

    void SetRates(const RateControlParameters& parameters) override
    {
        RateControlParameters planned = parameters;
        planned.framerate_fps = std::max(parameters.framerate_fps, _screenFrameRate);
        _base->SetRates(planned);
    }

    void OnPacketLossRateUpdate(float packetLossRate) override { _base->OnPacketLossRateUpdate(packetLossRate); }
    void OnRttUpdate(int64_t rttMs) override { _base->OnRttUpdate(rttMs); }
    void OnLossNotification(const LossNotification& lossNotification) override
    {
        _base->OnLossNotification(lossNotification);
    }
    EncoderInfo GetEncoderInfo() const override { return _base->GetEncoderInfo(); }

private:
    std::unique_ptr<webrtc::VideoEncoder> _base;
    std::unique_ptr<CountingCallback> _callback;
    // The stream's frame rate while it carries a screen, else 0 (the stack's measure stands).
    double _screenFrameRate = 0;
};

}  // namespace

RtcScreenEncoderFactory::RtcScreenEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> base)
    : _base(std::move(base))
{
}

std::vector<webrtc::SdpVideoFormat> RtcScreenEncoderFactory::GetSupportedFormats() const
{
    return _base->GetSupportedFormats();
}

std::vector<webrtc::SdpVideoFormat> RtcScreenEncoderFactory::GetImplementations() const
{
    return _base->GetImplementations();
}

webrtc::VideoEncoderFactory::CodecSupport RtcScreenEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalabilityMode) const
{
    return _base->QueryCodecSupport(format, std::move(scalabilityMode));
}

std::unique_ptr<webrtc::VideoEncoder> RtcScreenEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format)
{
    std::unique_ptr<webrtc::VideoEncoder> encoder = _base->CreateVideoEncoder(format);
    return encoder ? std::make_unique<ScreenRateEncoder>(std::move(encoder)) : nullptr;
}

std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> RtcScreenEncoderFactory::GetEncoderSelector() const
{
    return _base->GetEncoderSelector();
}

RtcEncoderCounts RtcScreenEncoderFactory::counts()
{
    return {.framesIn = framesIn, .framesOut = framesOut};
}

}  // namespace zembra
