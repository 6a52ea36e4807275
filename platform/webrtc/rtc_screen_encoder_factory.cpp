/*
 * Wraps each encoder the base factory creates, so that a screen stream's rates, set-up and picture
 * size can be adjusted on the way in and its output measured on the way out. Encoded sizes reach
 * the scale through the callback; the scale may then pick another divisor, which the next `Encode`
 * notices and applies by setting the base encoder up again. Set-up, settings and rates are
 * remembered for that purpose. Streams that are not screen sharing pass through at their own size
 * and rate, though their frames are counted too.
 */
#include "platform/webrtc/rtc_screen_encoder_factory.h"

#include "platform/webrtc/rtc_screen_scale.h"

#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <atomic>
#include <optional>

namespace zembra {

namespace {

// Shared by all encoders of the process, and atomic so that `counts` can read them while encoders
// are at work.
std::atomic<quint64> framesIn{0};
std::atomic<quint64> framesOut{0};

// Counts what the encoder puts out on its way to the stack, and tells the scale what it cost.
class CountingCallback : public webrtc::EncodedImageCallback {
public:
    CountingCallback(webrtc::EncodedImageCallback* base, RtcScreenScale& scale) : _base(base), _scale(scale) {}

    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override
    {
        ++framesOut;
        // A divisor changed by this call does not touch the frame being delivered; it takes effect
        // at the next `Encode`.
        _scale.encoded(image.size(), image._frameType == webrtc::VideoFrameType::kVideoFrameKey, rtc::TimeMillis());
        return _base->OnEncodedImage(image, info);
    }

    void OnDroppedFrame(DropReason reason) override { _base->OnDroppedFrame(reason); }

private:
    // Not owned: it must outlive its registration here.
    webrtc::EncodedImageCallback* _base;
    RtcScreenScale& _scale;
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
        _settings = settings;
        // Leaving screen mode must clear `_screen`, since `Encode` and `SetRates` go by it; a
        // stale one would keep scaling a camera picture.
        if (!codec || codec->mode != webrtc::VideoCodecMode::kScreensharing) {
            _screenFrameRate = 0;
            _screen.reset();
            return _base->InitEncode(codec, settings);
        }
        _screenFrameRate = double(codec->maxFramerate);
        webrtc::VideoCodec screen = *codec;
        screen.SetFrameDropEnabled(false);
        // Kept at full size with dropping off, so that each later set-up in `initAt` starts from
        // it and sizes never shrink cumulatively.
        _screen = screen;
        // The base starts at full size, but `_scale` keeps its own divisor: if that is 2, the next
        // `Encode` sees the difference and sets up again at half size.
        _divisor = 1;
        return _base->InitEncode(&screen, settings);
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override
    {
        _callback = callback ? std::make_unique<CountingCallback>(callback, _scale) : nullptr;
        return _base->RegisterEncodeCompleteCallback(_callback.get());
    }

    int32_t Release() override { return _base->Release(); }

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override
    {
        ++framesIn;
        if (!_screen) {
            return _base->Encode(frame, frameTypes);
        }
        return encodeScaled(frame, frameTypes);
    }

    void SetRates(const RateControlParameters& parameters) override
    {
        RateControlParameters planned = parameters;
        // A measured 5 fps on a 60 fps screen is planned as 60; outside screen mode the 0 leaves
        // the measured rate as it is.
        planned.framerate_fps = std::max(parameters.framerate_fps, _screenFrameRate);
        _rates = planned;
        // The scale gets the full-size pixel rate, 62,208,000 a second for 1920×1080 at 30 fps,
        // and divides it by the square of its divisor itself. With 0 it never finds the target
        // thin, so it does not scale down.
        _scale.setTarget(double(planned.bitrate.get_sum_bps()),
                         _screen ? double(_screen->width) * _screen->height * planned.framerate_fps : 0);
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
    // The frame at the size the scale asks for; the codec set up again, from a key frame, when
    // that size changes.
    int32_t encodeScaled(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes)
    {
        // When the set-up fails, `_divisor` keeps its old value, so the next frame tries again.
        if (const int divisor = _scale.divisor(); divisor != _divisor) {
            if (const int32_t status = initAt(divisor); status != WEBRTC_VIDEO_CODEC_OK) {
                return status;
            }
        }
        std::vector<webrtc::VideoFrameType> types = frameTypes ? *frameTypes : std::vector<webrtc::VideoFrameType>{};
        if (std::exchange(_keyFrameDue, false)) {
            // A missing or empty list still becomes one entry, as the key frame could not be asked
            // for otherwise.
            types.assign(std::max<size_t>(1, types.size()), webrtc::VideoFrameType::kVideoFrameKey);
        }
        const std::vector<webrtc::VideoFrameType>* chosen = types.empty() ? nullptr : &types;
        if (_divisor == 1) {
            return _base->Encode(frame, chosen);
        }
        // Worked out by the same function as in `initAt`, so the picture matches the codec's
        // set-up: a side of 1366 at divisor 2 gives 683, cut to 682.
        const int width = scaledSide(_screen->width, _divisor);
        const int height = scaledSide(_screen->height, _divisor);
        webrtc::VideoFrame scaled = frame;
        scaled.set_video_frame_buffer(frame.video_frame_buffer()->Scale(width, height));
        // The copied frame may carry an update area in full-size coordinates, which would not fit
        // the smaller picture; the whole of it is declared changed.
        scaled.set_update_rect({0, 0, width, height});
        return _base->Encode(scaled, chosen);
    }

    // Even sides, as the stack's own scaling keeps them.
    static int scaledSide(int side, int divisor) { return divisor > 1 ? std::max(2, side / divisor / 2 * 2) : side; }

    int32_t initAt(int divisor)
    {
        webrtc::VideoCodec codec = *_screen;
        codec.width = uint16_t(scaledSide(_screen->width, divisor));
        codec.height = uint16_t(scaledSide(_screen->height, divisor));
        // The first simulcast entry carries a size of its own, which has to agree with the
        // codec's.
        if (codec.numberOfSimulcastStreams > 0) {
            codec.simulcastStream[0].width = codec.width;
            codec.simulcastStream[0].height = codec.height;
        }
        if (const int32_t status = _base->InitEncode(&codec, *_settings); status != WEBRTC_VIDEO_CODEC_OK) {
            return status;
        }
        // Callback and rates are given again, so that nothing depends on the base keeping them
        // through a new set-up; before the first `SetRates` there are none to give.
        _base->RegisterEncodeCompleteCallback(_callback.get());
        if (_rates) {
            _base->SetRates(*_rates);
        }
        _divisor = divisor;
        _keyFrameDue = true;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    std::unique_ptr<webrtc::VideoEncoder> _base;
    RtcScreenScale _scale;
    std::unique_ptr<CountingCallback> _callback;
    // The stream's frame rate while it carries a screen, else 0 (the stack's measure stands).
    double _screenFrameRate = 0;
    // The codec the stack set up while it carries a screen, at the stream's size.
    std::optional<webrtc::VideoCodec> _screen;
    std::optional<Settings> _settings;
    std::optional<RateControlParameters> _rates;
    // What the base encoder's sides are divided by, and whether its next frame must be a key frame.
    int _divisor = 1;
    bool _keyFrameDue = false;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> RtcScreenEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format)
{
    std::unique_ptr<webrtc::VideoEncoder> encoder = base().CreateVideoEncoder(format);
    // Null stays null, so a format the base cannot encode is not hidden behind a wrapper.
    return encoder ? std::make_unique<ScreenRateEncoder>(std::move(encoder)) : nullptr;
}

RtcEncoderCounts RtcScreenEncoderFactory::counts()
{
    return {.framesIn = framesIn, .framesOut = framesOut};
}

}  // namespace zembra
