// Desktop video under Xvfb at 1920x1080, captured at 30 fps and sent between two peers of this process:
// latency from drawing on the screen to the decoded frame showing it, and the received frame rate.

#include "bench/common/bench_loop.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>

using namespace zembra;
using namespace std::chrono_literals;
using bench::cpuSeconds;
using bench::sleepFor;
using bench::waitFor;

namespace {

constexpr QSize kScreen(1920, 1080);
constexpr int kSamples = 60;
// Far apart in colour so lossy coding never confuses two of them.
const QList<QColor> kMarks = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta};

QList<RtcCodecCapability> preferring(const QString& mimeType)
{
    QList<RtcCodecCapability> first;
    QList<RtcCodecCapability> rest;
    for (const auto& codec : RtcFactory::instance().senderCapabilities(RtcMediaKind::video)) {
        (codec.mimeType.compare(mimeType, Qt::CaseInsensitive) == 0 ? first : rest) << codec;
    }
    return first + rest;
}

void run(test::WebrtcXvfbDisplay& display, const QString& codec, const char* name)
{
    test::WebrtcPeerPair peers;
    auto stream = test::runTask(RtcDisplayCapture::capture({.frameRate = 30}));
    auto sender = peers.offerer.pc->addTrack(stream->videoTracks().first(), {stream->id()});
    for (const auto& transceiver : peers.offerer.pc->transceivers()) {
        if (transceiver->sender()->id() == sender->id()) {
            transceiver->setCodecPreferences(preferring(codec));
        }
    }
    peers.connect();
    waitFor([&] { return !peers.answerer.tracks.isEmpty(); });

    QElapsedTimer clock;
    clock.start();
    int expected = -1;
    qint64 drawnAt = 0;
    QList<qint64> latencies;
    quint64 frames = 0;
    RtcVideoRenderer renderer;
    renderer.setCallbacks({.onFrame = [&](const QImage& frame) {
        ++frames;
        if (expected >= 0 && test::webrtcColorNear(frame.pixelColor(frame.width() / 20, frame.height() / 20), kMarks[expected], 60)) {
            latencies << clock.elapsed() - drawnAt;
            expected = -1;
        }
    }});
    renderer.setSource(peers.answerer.tracks.first().track);
    waitFor([&] { return renderer.framesRendered() > 30; }, 20s);

    for (int sample = 0; sample < kSamples; ++sample) {
        const int mark = sample % kMarks.size();
        display.fill(QRect(0, 0, kScreen.width() / 5, kScreen.height() / 5), kMarks[mark]);
        drawnAt = clock.elapsed();
        expected = mark;
        waitFor([&] { return expected < 0; }, 2s);
        expected = -1;
        sleepFor(100ms);
    }
    const quint64 framesBefore = frames;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    sleepFor(5s);
    const double fps = (frames - framesBefore) * 1000.0 / window.elapsed();
    const double cpu = (cpuSeconds() - cpuBefore) * 1000.0 / window.elapsed();

    // Where the time goes: the sender's encoder and the receiver's path from first packet to decoded
    // frame (assembly, jitter buffer, decoder), per frame over the whole run.
    const auto sent = test::runTask(peers.offerer.pc->getStats());
    const auto received = test::runTask(peers.answerer.pc->getStats());
    const auto* outbound = test::webrtcReport(sent, QStringLiteral("outbound-rtp"));
    const auto* inbound = test::webrtcReport(received, QStringLiteral("inbound-rtp"));
    auto perFrame = [](const RtcStatsReport* report, const char* total, const char* count) {
        const double frameCount = report ? report->values.value(count, 0.0) : 0.0;
        return frameCount > 0 ? report->values.value(total, 0.0) * 1000.0 / frameCount : -1.0;
    };

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.isEmpty() ? -1.0 : double(latencies[std::min<qsizetype>(latencies.size() - 1, qsizetype(p * latencies.size()))]);
    };
    std::printf("webrtc_video_%s_1080p30_latency_p50: %.0f ms\n", name, percentile(0.5));
    std::printf("webrtc_video_%s_1080p30_latency_p95: %.0f ms\n", name, percentile(0.95));
    std::printf("webrtc_video_%s_1080p30_samples: %lld of %d\n", name, static_cast<long long>(latencies.size()), kSamples);
    std::printf("webrtc_video_%s_1080p30_received_fps: %.1f fps\n", name, fps);
    std::printf("webrtc_video_%s_1080p30_encode_time: %.1f ms\n", name, perFrame(outbound, "totalEncodeTime", "framesEncoded"));
    std::printf("webrtc_video_%s_1080p30_receive_to_decoded: %.1f ms\n", name,
                perFrame(inbound, "totalProcessingDelay", "framesDecoded"));
    // Both peers, the capture and the renderer: this whole process, while the picture stands still.
    std::printf("webrtc_video_%s_1080p30_cpu: %.2f s/s\n", name, cpu);
    std::fflush(stdout);
    stream->dispose();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    test::WebrtcXvfbDisplay display;
    if (!display.start(kScreen)) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    // Busy content, so the encoder has real work: the four-quadrant test pattern over the whole screen.
    display.fill(QRect(0, 0, 960, 540), Qt::darkRed);
    display.fill(QRect(960, 0, 960, 540), Qt::darkGreen);
    display.fill(QRect(0, 540, 960, 540), Qt::darkBlue);
    display.fill(QRect(960, 540, 960, 540), Qt::gray);
    run(display, QStringLiteral("video/VP8"), "vp8");
    run(display, QStringLiteral("video/H264"), "h264");
    RtcFactory::shutdown();
    return 0;
}
