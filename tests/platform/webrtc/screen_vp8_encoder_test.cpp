// The screen encoders the session uses, through libvpx's real VP8 encoder and decoder: a still
// screen coded only where it changes still shows every change at once and sharpens.

#include "platform/webrtc/rtc_screen_vp8_encoder.h"
#include "tests/support/vp8_screen_codec.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <gtest/gtest.h>

#include <QDir>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace zembra {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 192;
constexpr std::int64_t kFrameUs = 100'000;

// Dark marks on a light page on the left, as text; a flat colour on the right.
rtc::scoped_refptr<webrtc::I420Buffer> page()
{
    auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
    webrtc::I420Buffer::SetBlack(buffer.get());
    std::srand(7);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            buffer->MutableDataY()[y * buffer->StrideY() + x] = x < 200 ? (std::rand() % 6 == 0 ? 30 : 230) : 120;
        }
    }
    return buffer;
}

void fillY(webrtc::I420Buffer& buffer, int left, int top, int width, int height, std::uint8_t value)
{
    for (int y = top; y < top + height; ++y) {
        std::fill_n(buffer.MutableDataY() + y * buffer.StrideY() + left, width, value);
    }
}

// A colour change that leaves the brightness as it was.
void fillV(webrtc::I420Buffer& buffer, int left, int top, int width, int height, std::uint8_t value)
{
    for (int y = top / 2; y < (top + height) / 2; ++y) {
        std::fill_n(buffer.MutableDataV() + y * buffer.StrideV() + left / 2, width / 2, value);
    }
}

// Mean absolute difference of the two pictures' Y (or V) plane inside a rectangle.
double difference(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b, int left, int top, int width,
                  int height, bool chroma = false)
{
    double sum = 0;
    const int scale = chroma ? 2 : 1;
    for (int y = top / scale; y < (top + height) / scale; ++y) {
        for (int x = left / scale; x < (left + width) / scale; ++x) {
            const int one = chroma ? a.DataV()[y * a.StrideV() + x] : a.DataY()[y * a.StrideY() + x];
            const int other = chroma ? b.DataV()[y * b.StrideV() + x] : b.DataY()[y * b.StrideY() + x];
            sum += std::abs(one - other);
        }
    }
    return sum / (double(width / scale) * double(height / scale));
}

class ScreenCodec : public webrtc::EncodedImageCallback, public webrtc::DecodedImageCallback {
public:
    ScreenCodec()
    {
        encoder->RegisterEncodeCompleteCallback(this);
        webrtc::VideoCodec codec = test::vp8ScreenCodec(kWidth, kHeight, 1000, 2000);
        // As the screen wrapper sets it up; the wrapper's own scaling on thin links stays out of these cases.
        codec.SetFrameDropEnabled(false);
        EXPECT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
                  WEBRTC_VIDEO_CODEC_OK);
        webrtc::VideoDecoder::Settings settings;
        settings.set_codec_type(webrtc::kVideoCodecVP8);
        settings.set_max_render_resolution({kWidth, kHeight});
        EXPECT_TRUE(decoder->Configure(settings));
        decoder->RegisterDecodeCompleteCallback(this);
    }
    ~ScreenCodec() override
    {
        encoder->Release();
        decoder->Release();
    }

    void setKbps(std::uint32_t kbps)
    {
        webrtc::VideoBitrateAllocation bitrate;
        bitrate.SetBitrate(0, 0, kbps * 1000);
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(bitrate, 30));
    }

    // Encodes and decodes one picture; the decoded picture is `shown`.
    void send(const rtc::scoped_refptr<webrtc::I420Buffer>& picture, bool key = false)
    {
        ++_frames;
        const std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                            : webrtc::VideoFrameType::kVideoFrameDelta};
        const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                             .set_video_frame_buffer(webrtc::I420Buffer::Copy(*picture))
                                             .set_timestamp_rtp(std::uint32_t(_frames * 9000))
                                             .set_timestamp_us(_frames * kFrameUs)
                                             .build();
        ASSERT_EQ(encoder->Encode(frame, &types), WEBRTC_VIDEO_CODEC_OK);
    }

    rtc::scoped_refptr<webrtc::I420BufferInterface> shown;
    std::size_t lastBytes = 0;

private:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override
    {
        lastBytes = image.size();
        EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
        return Result(Result::OK);
    }
    std::int32_t Decoded(webrtc::VideoFrame& frame) override
    {
        shown = frame.video_frame_buffer()->ToI420();
        return 0;
    }

    std::unique_ptr<webrtc::VideoEncoder> encoder =
        RtcScreenVp8EncoderFactory(webrtc::CreateBuiltinVideoEncoderFactory()).CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
    std::unique_ptr<webrtc::VideoDecoder> decoder =
        webrtc::CreateBuiltinVideoDecoderFactory()->CreateVideoDecoder(webrtc::SdpVideoFormat("VP8"));
    std::int64_t _frames = 0;
};

// A picture coded well enough: the page's marks stand out, the flat part is flat.
constexpr double kSharp = 4.0;

TEST(ScreenVp8Encoder, ACoarsePictureSharpensAndEveryLaterChangeShowsAtOnce)
{
    ScreenCodec codec;
    auto screen = page();
    // A thin start: the first key frame comes out coarse.
    codec.setKbps(40);
    codec.send(screen);
    ASSERT_TRUE(codec.shown);
    const double coarse = difference(*codec.shown, *screen, 0, 0, 200, kHeight);
    EXPECT_GT(coarse, kSharp) << "the first frame should be coarse for this test to mean anything";
    codec.setKbps(2000);
    for (int frame = 0; frame < 8; ++frame) {
        codec.send(screen);
    }
    EXPECT_LT(difference(*codec.shown, *screen, 0, 0, 200, kHeight), kSharp) << "sharpened from " << coarse;

    struct Change {
        const char* name;
        int left, top, width, height;
        bool colourOnly;
    };
    const Change changes[] = {
        {"a small mark inside one block", 36, 20, 8, 8, false},
        {"a mark across four blocks' corners", 216, 120, 24, 24, false},
        {"a colour change of the same brightness", 240, 32, 32, 32, true},
    };
    for (const Change& change : changes) {
        // Long enough for every block's own time to be over: only the change is coded.
        for (int frame = 0; frame < 30; ++frame) {
            codec.send(screen);
        }
        EXPECT_LT(codec.lastBytes, 100u) << change.name << ": an unchanged picture is next to nothing";
        auto changed = webrtc::I420Buffer::Copy(*screen);
        if (change.colourOnly) {
            fillV(*changed, change.left, change.top, change.width, change.height, 200);
        } else {
            fillY(*changed, change.left, change.top, change.width, change.height, 10);
        }
        screen = changed;
        codec.send(screen);
        EXPECT_LT(difference(*codec.shown, *screen, change.left, change.top, change.width, change.height, change.colourOnly),
                  kSharp)
            << change.name;
        EXPECT_LT(difference(*codec.shown, *screen, 0, 0, kWidth, kHeight), kSharp) << change.name << ": the rest stays";
    }
}

TEST(ScreenVp8Encoder, AKeyFrameAskedForLaterSharpensAgain)
{
    ScreenCodec codec;
    const auto screen = page();
    codec.setKbps(2000);
    for (int frame = 0; frame < 40; ++frame) {
        codec.send(screen);
    }
    ASSERT_LT(difference(*codec.shown, *screen, 0, 0, kWidth, kHeight), kSharp);
    // The receiver lost a packet and asks for a key frame while the link is thin.
    codec.setKbps(30);
    for (int frame = 0; frame < 20; ++frame) {
        codec.send(screen);
    }
    codec.send(screen, true);
    const double coarse = difference(*codec.shown, *screen, 0, 0, 200, kHeight);
    EXPECT_GT(coarse, kSharp) << "the key frame should be coarse for this test to mean anything";
    codec.setKbps(2000);
    for (int frame = 0; frame < 8; ++frame) {
        codec.send(screen);
    }
    EXPECT_LT(difference(*codec.shown, *screen, 0, 0, 200, kHeight), kSharp) << "sharpened from " << coarse;
}

qsizetype threadsOfThisProcess()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// libvpx's threads wait for each other by spinning, which on a still screen costs several times the
// frames' own work: a full HD screen is coded on one.
TEST(ScreenVp8Encoder, AFullHdScreenIsCodedOnOneThread)
{
    struct Case {
        const char* name;
        webrtc::VideoCodecMode mode;
        int width, height;
        bool oneThread;
    };
    const Case cases[] = {
        {"a full HD screen", webrtc::VideoCodecMode::kScreensharing, 1920, 1080, true},
        {"a 4K screen", webrtc::VideoCodecMode::kScreensharing, 3840, 2160, false},
        {"a full HD camera", webrtc::VideoCodecMode::kRealtimeVideo, 1920, 1080, false},
    };
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "libvpx codes on one thread on a machine of one core anyway";
    }
    for (const Case& c : cases) {
        RtcScreenVp8EncoderFactory factory(webrtc::CreateBuiltinVideoEncoderFactory());
        std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
        const webrtc::VideoCodec codec = test::vp8ScreenCodec(c.width, c.height, 1500, 8000, c.mode);
        const qsizetype before = threadsOfThisProcess();
        ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 16, 1200)),
                  WEBRTC_VIDEO_CODEC_OK)
            << c.name;
        EXPECT_EQ(threadsOfThisProcess() == before, c.oneThread) << c.name;
        encoder->Release();
    }
}

}  // namespace
}  // namespace zembra
