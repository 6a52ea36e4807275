#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QElapsedTimer>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <gtest/gtest.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::runTask;
using test::waitUntil;

class DisplayCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from here, so nothing is painted and the test body does not run.
        if (!display.start(kSize)) {
            GTEST_SKIP() << display.error().toStdString();
        }
        // The test pattern's quadrants, drawn on the root window.
        display.fill(QRect(0, 0, 320, 240), Qt::red);
        display.fill(QRect(320, 0, 320, 240), Qt::green);
        display.fill(QRect(0, 240, 320, 240), Qt::blue);
        display.fill(QRect(320, 240, 320, 240), Qt::white);
    }

    // Sends `stream` to the other peer and returns once a picture arrived there.
    void send(const std::shared_ptr<RtcMediaStream>& stream)
    {
        ASSERT_EQ(stream->videoTracks().size(), 1);
        peers.offerer.pc->addTrack(stream->videoTracks().first(), {stream->id()});
        peers.connect();
        ASSERT_TRUE(waitUntil([&] { return !peers.answerer.tracks.isEmpty(); }));
        renderer.setSource(peers.answerer.tracks.first().track);
        ASSERT_TRUE(waitUntil([&] { return renderer.framesRendered() > 3; }, 15s));
    }

    static constexpr QSize kSize{640, 480};
    // Members are destroyed in reverse order, so the display outlasts the peers and the renderer.
    test::WebrtcXvfbDisplay display;
    test::WebrtcPeerPair peers;
    RtcVideoRenderer renderer;
};

TEST_F(DisplayCaptureTest, ListsTheScreenInRootPixels)
{
    const auto screens = RtcDisplayCapture::screens();
    ASSERT_EQ(screens.size(), 1);
    EXPECT_FALSE(screens.first().id.isEmpty());
    EXPECT_EQ(screens.first().geometry, QRect(QPoint(0, 0), kSize));
}

TEST_F(DisplayCaptureTest, ScreenArrivesDecodedWithThePattern)
{
    const auto screen = RtcDisplayCapture::screens().first();
    auto stream = runTask(RtcDisplayCapture::capture(
        RtcDisplayCaptureOptions::fromConstraints(nlohmann::ordered_json::parse(
            R"({"audio": false, "video": {"cursor": "never", "deviceId": {"exact": ")" + screen.id.toStdString() +
            R"("}, "mandatory": {"frameRate": 30.0}}})"))));
    send(stream);
    EXPECT_TRUE(waitUntil([&] { return test::WebrtcTestPattern::matches(renderer.frame()); }, 10s));
    EXPECT_EQ(renderer.videoWidth(), kSize.width());
    EXPECT_EQ(renderer.videoHeight(), kSize.height());

    // What is drawn later shows up too: the capture is live.
    display.fill(QRect(320, 240, 320, 240), Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return test::WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 10s));

    stream->dispose();
    EXPECT_TRUE(stream->tracks().isEmpty());
}

TEST_F(DisplayCaptureTest, CropSendsOnlyTheChosenRectangle)
{
    auto stream = runTask(RtcDisplayCapture::capture({.frameRate = 15, .cursor = true, .crop = QRect(300, 220, 200, 100)}));
    send(stream);
    // The pixel positions below only make sense at the full crop size, so that is awaited before a
    // frame is taken.
    ASSERT_TRUE(waitUntil([&] { return renderer.videoWidth() == 200 && renderer.videoHeight() == 100; }, 10s));
    // The samples map back to the screen by adding (300, 220): (5, 5) is (305, 225), left of x =
    // 320 and above y = 240, so red, while (190, 95) is (490, 315), past both borders, so white.
    // Each sample keeps 15 pixels or more from a border, where coding blurs the colours.
    const QImage frame = renderer.frame();
    // The crop straddles all four quadrants at (20, 20) from its corner.
    EXPECT_TRUE(test::webrtcColorNear(frame.pixelColor(5, 5), Qt::red));
    EXPECT_TRUE(test::webrtcColorNear(frame.pixelColor(190, 5), Qt::green));
    EXPECT_TRUE(test::webrtcColorNear(frame.pixelColor(5, 95), Qt::blue));
    EXPECT_TRUE(test::webrtcColorNear(frame.pixelColor(190, 95), Qt::white));
}

TEST_F(DisplayCaptureTest, ChangeOfAStillScreenIsGrabbedBeforeTheNextTick)
{
    // One grab every 4 s: a change drawn 2.5 s after a grab would wait 1.5 s for the next tick.
    auto stream = runTask(RtcDisplayCapture::capture({.frameRate = 0.25}));
    RtcVideoRenderer local;
    QElapsedTimer clock;
    QList<qint64> arrivals;
    // Set before the source, so that the first frame is timed too.
    local.setCallbacks({.onFrame = [&](const QImage&) { arrivals << clock.elapsed(); }});
    clock.start();
    local.setSource(stream->videoTracks().first());
    ASSERT_TRUE(waitUntil([&] { return !arrivals.isEmpty(); }, 10s));
    // Waits until 2.5 s after the first frame: if that came at 40 ms and the clock now reads 50,
    // this spins for 2490 ms.
    test::spin(std::chrono::milliseconds(arrivals.first() + 2500 - clock.elapsed()));
    ASSERT_EQ(arrivals.size(), 1);

    const qint64 drawnAt = clock.elapsed();
    display.fill(QRect(320, 240, 320, 240), Qt::yellow);
    ASSERT_TRUE(waitUntil([&] { return arrivals.size() > 1; }, 5s));
    // The regular tick would come about 1500 ms after the drawing, so a limit of 1000 tells an
    // early grab from it.
    EXPECT_LT(arrivals[1] - drawnAt, 1000);
    EXPECT_TRUE(test::WebrtcTestPattern::matches(local.frame(), Qt::yellow));
    // The callback refers to `clock` and `arrivals`, which are destroyed before `local`, so the
    // renderer is stopped while they still exist.
    local.dispose();
    stream->dispose();
}

// Takes the capture's frames as the encoder does, asking for at most `frameRate` frames a second, so
// that the stack's frame-rate filter works between them; notes when each frame came and the luma of
// the picture's centre.
class LumaSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    struct Seen {
        qint64 atUs = 0;
        int luma = 0;
    };

    void OnFrame(const webrtc::VideoFrame& frame) override
    {
        const auto i420 = frame.video_frame_buffer()->ToI420();
        const int luma = i420->DataY()[i420->height() / 2 * i420->StrideY() + i420->width() / 2];
        std::lock_guard lock(_mutex);
        _seen.push_back({rtc::TimeMicros(), luma});
    }

    std::vector<Seen> seen()
    {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    std::mutex _mutex;
    std::vector<Seen> _seen;
};

TEST_F(DisplayCaptureTest, ScreenChangingAtTheFrameRateIsGrabbedAsItChanges)
{
    constexpr int kFrameRate = 10;
    constexpr auto kInterval = std::chrono::milliseconds(1000 / kFrameRate);
    auto stream = runTask(RtcDisplayCapture::capture({.frameRate = kFrameRate}));
    LumaSink sink;
    rtc::VideoSinkWants wants;
    wants.max_framerate_fps = kFrameRate;
    webrtc::VideoTrackInterface* track = stream->videoTracks().first()->impl().video();
    track->AddOrUpdateSink(&sink, wants);
    ASSERT_TRUE(waitUntil([&] { return !sink.seen().empty(); }, 10s));
    test::spin(1500ms);

    // A small change a quarter interval before a screen that then changes every interval: without
    // moving its grabs, the capture would keep each change waiting that quarter for the stack.
    display.fill(QRect(0, 0, 16, 16), Qt::white);
    std::this_thread::sleep_for(kInterval / 4);
    const QList<QColor> greys = {QColor(0x20, 0x20, 0x20), QColor(0x70, 0x70, 0x70), QColor(0xc0, 0xc0, 0xc0)};
    constexpr int kChanges = 25;
    std::vector<qint64> drawnAt;
    auto next = std::chrono::steady_clock::now();
    for (int change = 0; change < kChanges; ++change) {
        std::this_thread::sleep_until(next);
        drawnAt.push_back(rtc::TimeMicros());
        display.fill(QRect(QPoint(0, 0), kSize), greys[change % greys.size()]);
        next += kInterval;
    }
    std::this_thread::sleep_for(kInterval * 3);
    track->RemoveSink(&sink);
    const std::vector<LumaSink::Seen> seen = sink.seen();

    // The studio-range luma of a grey.
    auto lumaOf = [](const QColor& grey) { return 16 + grey.red() * 219 / 255; };
    QList<double> latencies;
    for (int change = 5; change < kChanges; ++change) {
        const qint64 until = change + 1 < kChanges ? drawnAt[change + 1] : std::numeric_limits<qint64>::max();
        const auto shown = std::find_if(seen.begin(), seen.end(), [&](const LumaSink::Seen& frame) {
            return frame.atUs >= drawnAt[change] && frame.atUs < until &&
                   std::abs(frame.luma - lumaOf(greys[change % greys.size()])) < 20;
        });
        if (shown != seen.end()) {
            latencies << (shown->atUs - drawnAt[change]) / 1000.0;
        }
    }
    ASSERT_GE(latencies.size(), 15);
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LT(latencies[latencies.size() / 2], 1000.0 / kFrameRate / 8) << latencies.size() << " changes shown";
    EXPECT_NEAR(seen.back().luma, lumaOf(greys[(kChanges - 1) % greys.size()]), 20);
    stream->dispose();
}

TEST_F(DisplayCaptureTest, UnknownScreenIsRefused)
{
    EXPECT_THROW(runTask(RtcDisplayCapture::capture({.screenId = "42"})), PlatformError);
}

}  // namespace
}  // namespace zembra
