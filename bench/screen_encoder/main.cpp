// The session's screen encoder (RtcFactory's chain) against the stack's own VP8 encoder, in the same
// run, on a 1920x1080 desktop: a still screen whose 384x216 mark changes in every frame, ten frames a
// second, and a page of text and pictures scrolled 40 px a frame at 8 Mbit/s. Each encoder is told
// the machine's cores, as the stack tells it. Prints the CPU each frame cost (every thread of the
// process), the time it took and its size.

#include "bench/webrtc_video/scene_painter.h"
#include "platform/webrtc/rtc_screen_encoder_factory.h"
#include "platform/webrtc/rtc_screen_vp8_encoder.h"
#include "tests/support/vp8_screen_codec.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <libyuv/convert.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <ctime>
#include <thread>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class Sink : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override
    {
        bytes += image.size();
        ++frames;
        return Result(Result::OK);
    }
    size_t bytes = 0;
    int frames = 0;
};

struct Figures {
    double cpuMs = 0;
    double wallMs = 0;
    double bytes = 0;
};

// Encodes `count` pictures from `picture(index)`, one every `intervalUs`; the first `warm` are not counted.
template <typename Picture>
Figures encode(webrtc::VideoEncoderFactory& factory, int kbps, int count, int warm, std::int64_t intervalUs, Picture picture)
{
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
    const webrtc::VideoCodec codec = zembra::test::vp8ScreenCodec(kWidth, kHeight, 1500, 8000);
    const int cores = int(std::thread::hardware_concurrency());
    encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), cores, 1200));
    Sink sink;
    encoder->RegisterEncodeCompleteCallback(&sink);
    webrtc::VideoBitrateAllocation bitrate;
    bitrate.SetBitrate(0, 0, std::uint32_t(kbps) * 1000);
    encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(bitrate, 30));
    Figures figures;
    size_t bytesBefore = 0;
    for (int index = 0; index < count; ++index) {
        const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                             .set_video_frame_buffer(picture(index))
                                             .set_timestamp_rtp(std::uint32_t(index * intervalUs * 9 / 100))
                                             .set_timestamp_us(index * intervalUs)
                                             .build();
        if (index == warm) {
            bytesBefore = sink.bytes;
        }
        const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = seconds(CLOCK_MONOTONIC);
        encoder->Encode(frame, nullptr);
        if (index >= warm) {
            figures.cpuMs += (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1000;
            figures.wallMs += (seconds(CLOCK_MONOTONIC) - wall) * 1000;
        }
    }
    encoder->Release();
    const double counted = count - warm;
    return {figures.cpuMs / counted, figures.wallMs / counted, double(sink.bytes - bytesBefore) / counted};
}

rtc::scoped_refptr<webrtc::I420Buffer> toI420(const QImage& image)
{
    auto buffer = webrtc::I420Buffer::Create(image.width(), image.height());
    libyuv::ARGBToI420(image.constBits(), int(image.bytesPerLine()), buffer->MutableDataY(), buffer->StrideY(),
                       buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), image.width(),
                       image.height());
    return buffer;
}

void compare(const char* name, double app, double reference, const char* unit)
{
    std::printf("%s: %.2f %s\n%s_reference: %.2f %s\n%s_ratio: %.2f\n", name, app, unit, name, reference, unit, name,
                reference > 0 ? app / reference : -1.0);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    zembra::RtcScreenEncoderFactory app(
        std::make_unique<zembra::RtcScreenVp8EncoderFactory>(webrtc::CreateBuiltinVideoEncoderFactory()));
    std::unique_ptr<webrtc::VideoEncoderFactory> reference = webrtc::CreateBuiltinVideoEncoderFactory();

    // The still desktop: four flat quarters and a window of text, the mark in the top left corner.
    const QImage page = zembra::bench::renderScenePage(QSize(kWidth, kHeight));
    QImage desktop(kWidth, kHeight, QImage::Format_RGB32);
    {
        QPainter painter(&desktop);
        painter.fillRect(0, 0, 960, 540, Qt::darkRed);
        painter.fillRect(960, 0, 960, 540, Qt::darkGreen);
        painter.fillRect(0, 540, 960, 540, Qt::darkBlue);
        painter.fillRect(960, 540, 960, 540, Qt::gray);
        painter.drawImage(QPoint(560, 300), page, QRect(0, 0, 800, 480));
    }
    const QColor marks[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta};
    auto still = [&](int index) {
        QImage picture = desktop;
        QPainter(&picture).fillRect(0, 0, kWidth / 5, kHeight / 5, marks[index % 6]);
        return toI420(picture);
    };
    // 20 s of marks, the first 10 s not counted: the picture has long settled.
    const Figures stillApp = encode(app, 1500, 200, 100, 100'000, still);
    const Figures stillReference = encode(*reference, 1500, 200, 100, 100'000, still);
    compare("screen_encoder_still_cpu", stillApp.cpuMs, stillReference.cpuMs, "ms/frame");
    compare("screen_encoder_still_encode_time", stillApp.wallMs, stillReference.wallMs, "ms/frame");
    compare("screen_encoder_still_bytes", stillApp.bytes, stillReference.bytes, "B/frame");

    auto busy = [&](int index) {
        const int offset = (index * 40) % (page.height() - kHeight);
        return toI420(page.copy(0, offset, kWidth, kHeight));
    };
    const Figures busyApp = encode(app, 8000, 150, 30, 33'333, busy);
    const Figures busyReference = encode(*reference, 8000, 150, 30, 33'333, busy);
    compare("screen_encoder_busy_cpu", busyApp.cpuMs, busyReference.cpuMs, "ms/frame");
    compare("screen_encoder_busy_encode_time", busyApp.wallMs, busyReference.wallMs, "ms/frame");
    compare("screen_encoder_busy_bytes", busyApp.bytes, busyReference.bytes, "B/frame");
    std::printf("screen_encoder_cores: %u\n", std::thread::hardware_concurrency());
    return 0;
}
