// The screen encoders' wrapper against a recording encoder: what the stack's codecs are told.

#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_screen_encoder_factory.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <gtest/gtest.h>

namespace zembra {
namespace {

struct Told {
    double frameRate = 0;
    bool frameDropping = true;
};

// Records what it is told and puts out every second frame it is given.
class RecordingEncoder : public webrtc::VideoEncoder {
public:
    explicit RecordingEncoder(Told& told) : _told(told) {}

    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override
    {
        _told.frameDropping = codec->GetFrameDropEnabled();
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override
    {
        _callback = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
    int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override
    {
        if (++_frames % 2 == 0) {
            _callback->OnEncodedImage(webrtc::EncodedImage(), nullptr);
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }
    void SetRates(const RateControlParameters& parameters) override { _told.frameRate = parameters.framerate_fps; }

private:
    Told& _told;
    webrtc::EncodedImageCallback* _callback = nullptr;
    int _frames = 0;
};

class RecordingFactory : public webrtc::VideoEncoderFactory {
public:
    explicit RecordingFactory(Told& told) : _told(told) {}

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {webrtc::SdpVideoFormat("VP8")}; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override
    {
        return std::make_unique<RecordingEncoder>(_told);
    }

private:
    Told& _told;
};

class Sink : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override { return Result(Result::OK); }
};

TEST(ScreenEncoderFactory, AScreenIsPlannedAtItsFrameRateAndTheCodecDropsNothingOfItsOwn)
{
    struct Case {
        webrtc::VideoCodecMode mode;
        double measured;
        double planned;
        bool frameDropping;
    };
    const Case cases[] = {
        // After a still moment the stack measures a few frames a second.
        {webrtc::VideoCodecMode::kScreensharing, 4, 30, false},
        {webrtc::VideoCodecMode::kScreensharing, 30, 30, false},
        {webrtc::VideoCodecMode::kRealtimeVideo, 4, 4, true},
    };
    for (const Case& c : cases) {
        Told told;
        RtcScreenEncoderFactory factory(std::make_unique<RecordingFactory>(told));
        std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
        webrtc::VideoCodec codec;
        codec.mode = c.mode;
        codec.maxFramerate = 30;
        codec.SetFrameDropEnabled(true);
        encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
        webrtc::VideoBitrateAllocation bitrate;
        bitrate.SetBitrate(0, 0, 5'000'000);
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(bitrate, c.measured));
        EXPECT_EQ(told.frameRate, c.planned) << int(c.mode) << " measured " << c.measured;
        EXPECT_EQ(told.frameDropping, c.frameDropping) << int(c.mode);
    }
}

TEST(ScreenEncoderFactory, CountsFramesInAndOut)
{
    Told told;
    RtcScreenEncoderFactory factory(std::make_unique<RecordingFactory>(told));
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
    Sink sink;
    encoder->RegisterEncodeCompleteCallback(&sink);
    const RtcEncoderCounts before = RtcFactory::encoderCounts();
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16)).build();
    for (int index = 0; index < 6; ++index) {
        encoder->Encode(frame, nullptr);
    }
    const RtcEncoderCounts after = RtcFactory::encoderCounts();
    EXPECT_EQ(after.framesIn - before.framesIn, 6u);
    EXPECT_EQ(after.framesOut - before.framesOut, 3u) << "every second frame put out";
}

}  // namespace
}  // namespace zembra
