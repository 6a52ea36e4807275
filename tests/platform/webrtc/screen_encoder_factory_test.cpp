// The screen encoders' wrapper against a recording encoder: what the stack's codecs are told.

#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_screen_encoder_factory.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/time_utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zembra {
namespace {

// The starting values are ones the screen cases do not expect, so a call that never reaches the
// base encoder fails them.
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
        // Of six frames, the 2nd, 4th and 6th come out, so the counts in and out differ. The
        // callback has to be registered before the second frame.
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

// Makes `Encoder`s that write what they see into one `State`.
template <typename Encoder, typename State>
class TestFactory : public webrtc::VideoEncoderFactory {
public:
    // Only a reference is kept, so the state must outlive the factory and the encoders it makes;
    // the tests declare it first.
    explicit TestFactory(State& state) : _state(state) {}

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {webrtc::SdpVideoFormat("VP8")}; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override
    {
        return std::make_unique<Encoder>(_state);
    }

private:
    State& _state;
};

using RecordingFactory = TestFactory<RecordingEncoder, Told>;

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
    // The first row tells a rate taken from the codec's maxFramerate of 30 from one passed on as
    // measured. The realtime row shows that other content goes through unchanged, frame dropping
    // included.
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
        // Switched on going in, so the false expected for screens can only come from the wrapper.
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
    // The counts belong to the factory class and not to this encoder, so only the difference
    // between two readings tells what this test added.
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

// What a base encoder was set up for and given, putting out a delta frame of `bytes` for each.
struct Sizes {
    std::vector<int> initWidths;
    std::vector<int> frameWidths;
    // Filled together with frameWidths, one entry per frame, so an index found in one list is
    // valid in the other.
    std::vector<bool> keyFramesAsked;
    // Set by the test before each Encode, which reads it for the size of its output.
    std::size_t bytes = 0;
};

class SizedEncoder : public webrtc::VideoEncoder {
public:
    explicit SizedEncoder(Sizes& sizes) : _sizes(sizes) {}

    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override
    {
        _sizes.initWidths.push_back(codec->width);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override
    {
        _callback = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override
    {
        _sizes.frameWidths.push_back(frame.width());
        // A null or empty list counts as no key frame asked. The test passes null itself, so a
        // true entry comes from the wrapper.
        _sizes.keyFramesAsked.push_back(frameTypes && !frameTypes->empty() &&
                                        frameTypes->front() == webrtc::VideoFrameType::kVideoFrameKey);
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(_sizes.bytes));
        // Reports from inside Encode, so the output's size is known before the test moves the
        // clock on.
        _callback->OnEncodedImage(image, nullptr);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    void SetRates(const RateControlParameters&) override {}

private:
    Sizes& _sizes;
    webrtc::EncodedImageCallback* _callback = nullptr;
};

using SizedFactory = TestFactory<SizedEncoder, Sizes>;

// The stack's clock, moved by hand.
class HandClock : public rtc::ClockInterface {
public:
    // Installs itself for the whole process, and the destructor puts the real clock back, so two
    // of these must not overlap.
    HandClock() { rtc::SetClockForTesting(this); }
    ~HandClock() override { rtc::SetClockForTesting(nullptr); }
    int64_t TimeNanos() const override { return _nanos; }
    void advanceMs(int64_t ms) { _nanos += ms * 1'000'000; }

private:
    int64_t _nanos = 1'000'000'000;
};

TEST(ScreenEncoderFactory, AScreenThatOvershootsItsTargetIsEncodedAtHalfSizeUntilItStandsStill)
{
    struct Case {
        std::string name;
        webrtc::VideoCodecMode mode;
        double targetBps;
        // The sides the base encoder encodes after a second of busy frames, then after three of still ones.
        int busyWidth;
        int stillWidth;
    };
    // A busy frame of 33,000 bytes at 30 a second is about 7.9 Mbit/s: far over a target of 2
    // Mbit/s, well under 20 Mbit/s. At half the side it costs 8,250 bytes, or about 2 Mbit/s. The
    // camera row has the thin target too, yet must keep its size, as only a screen is to be
    // halved.
    const std::vector<Case> cases{
        {"thin link", webrtc::VideoCodecMode::kScreensharing, 2'000'000, 960, 1920},
        {"link that carries it", webrtc::VideoCodecMode::kScreensharing, 20'000'000, 1920, 1920},
        {"camera", webrtc::VideoCodecMode::kRealtimeVideo, 2'000'000, 1920, 1920},
    };
    for (const Case& c : cases) {
        // Made first in each round and so destroyed last: the encoder is created, runs and goes
        // away under the hand-moved clock.
        HandClock clock;
        Sizes sizes;
        RtcScreenEncoderFactory factory(std::make_unique<SizedFactory>(sizes));
        std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
        Sink sink;
        encoder->RegisterEncodeCompleteCallback(&sink);
        webrtc::VideoCodec codec;
        codec.mode = c.mode;
        codec.width = 1920;
        codec.height = 1080;
        codec.maxFramerate = 30;
        encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
        webrtc::VideoBitrateAllocation bitrate;
        bitrate.SetBitrate(0, 0, uint32_t(c.targetBps));
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(bitrate, 30));
        const webrtc::VideoFrame frame =
            webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(1920, 1080)).build();
        auto encodeFor = [&](int frames, std::size_t fullBytes) {
            for (int index = 0; index < frames; ++index) {
                // What the picture costs at the size the base encoder is given.
                const int side = sizes.frameWidths.empty() ? 1920 : sizes.frameWidths.back();
                // Multiplied before dividing, because 960 * 960 / (1920 * 1920) alone would be 0
                // in whole numbers. With side 960, 33,000 becomes 8,250 and 500 becomes 125.
                sizes.bytes = fullBytes * std::size_t(side) * std::size_t(side) / (1920u * 1920u);
                encoder->Encode(frame, nullptr);
                // At this step 30 frames make 990 ms and 90 frames 2,970 ms.
                clock.advanceMs(33);
            }
        };
        // A busy 1080p screen at the codec's lowest quality: 33 KB a frame.
        encodeFor(30, 33'000);
        EXPECT_EQ(sizes.frameWidths.back(), c.busyWidth) << c.name;
        if (c.busyWidth != 1920) {
            // The first half-size frame must have been asked for as a key frame, since the base
            // encoder was set up afresh and has no earlier picture of that size to build on.
            const auto first = std::find(sizes.frameWidths.begin(), sizes.frameWidths.end(), c.busyWidth);
            EXPECT_TRUE(sizes.keyFramesAsked[std::size_t(first - sizes.frameWidths.begin())]) << c.name << ": from a key frame";
            EXPECT_EQ(sizes.initWidths.back(), c.busyWidth) << c.name;
        }
        // A still frame costs 125 bytes at half size and 500 at full, at most about 120 kbit/s, so
        // even the thin link leaves room to go back to 1920.
        encodeFor(90, 500);
        EXPECT_EQ(sizes.frameWidths.back(), c.stillWidth) << c.name;
        // Going back also means setting the base encoder up again for the full size; where the
        // size never changed, the last set-up is already at 1920.
        EXPECT_EQ(sizes.initWidths.back(), c.stillWidth) << c.name;
    }
}

}  // namespace
}  // namespace zembra
