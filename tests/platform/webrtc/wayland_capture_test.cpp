// The display capture on a Wayland desktop: a headless compositor's screen-cast stream read
// through PipeWire. Runs inside the headless session script (label "wayland").
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_screen_cast_source.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/run_task.h"
#include "tests/support/wayland/mutter_screen_cast.h"
#include "tests/support/wayland/wayland_client_process.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::runTask;
using test::waitUntil;
using test::webrtcColorNear;

constexpr QRect kMonitor(0, 0, 1920, 1080);
const QColor kBackground(48, 96, 192);

class WaylandCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!client.start()) {
            GTEST_SKIP() << client.error().toStdString();
        }
        ASSERT_TRUE(cast.start(test::MutterScreenCast::CursorMode::metadata)) << cast.error().toStdString();
        ASSERT_TRUE(client.paint(kBackground));
        const int fd = test::MutterScreenCast::connectPipeWire();
        ASSERT_GE(fd, 0);
        RtcScreenCastSource::use({.pipeWireFd = fd, .nodeId = cast.nodeId(), .geometry = kMonitor});
        ASSERT_TRUE(windowShownWhole());
    }

    // Headless mutter now and then records no frame of a new window's last opening paints, so a
    // case would start on a half-open window: each starts once a capture shows the window over the
    // whole screen, the client committing its colour again until one does.
    bool windowShownWhole()
    {
        auto probe = runTask(RtcDisplayCapture::capture({.frameRate = 30}));
        RtcVideoRenderer shown;
        shown.setSource(probe->videoTracks().first());
        const auto whole = [&] {
            const QImage frame = shown.frame();
            return !frame.isNull() && webrtcColorNear(frame.pixelColor(2, 2), kBackground) &&
                   webrtcColorNear(frame.pixelColor(frame.width() - 3, frame.height() - 3), kBackground);
        };
        bool isWhole = false;
        for (int attempt = 0; attempt < 5 && !isWhole; ++attempt) {
            isWhole = waitUntil(whole, 2s);
            if (!isWhole && !client.paint(kBackground)) {
                break;
            }
        }
        shown.dispose();
        probe->dispose();
        return isWhole;
    }

    void TearDown() override
    {
        renderer.dispose();
        if (stream) {
            stream->dispose();
        }
        RtcScreenCastSource::clear();
    }

    // Captures with `options` and shows the local track's frames in `renderer`, counting them.
    void captureLocally(RtcDisplayCaptureOptions options)
    {
        stream = runTask(RtcDisplayCapture::capture(options));
        ASSERT_EQ(stream->videoTracks().size(), 1);
        renderer.setCallbacks({.onFrame = [&](const QImage&) { arrivals << clock.elapsed(); }});
        clock.start();
        renderer.setSource(stream->videoTracks().first());
        ASSERT_TRUE(waitUntil([&] { return !arrivals.isEmpty(); }, 10s));
    }

    QColor pixel(QPoint at) const { return renderer.frame().pixelColor(at); }

    // Whether a pixel near `at` (the pointer's hot spot) stands out from the background.
    bool pointerDrawnAt(QPoint at) const
    {
        const QImage frame = renderer.frame();
        for (int y = at.y(); y < at.y() + 16; ++y) {
            for (int x = at.x(); x < at.x() + 16; ++x) {
                if (frame.rect().contains(x, y) && !webrtcColorNear(frame.pixelColor(x, y), kBackground, 60)) {
                    return true;
                }
            }
        }
        return false;
    }

    test::WaylandClientProcess client;
    test::MutterScreenCast cast;
    std::shared_ptr<RtcMediaStream> stream;
    RtcVideoRenderer renderer;
    QElapsedTimer clock;
    QList<qint64> arrivals;
};

TEST_F(WaylandCaptureTest, ListsTheStreamsScreen)
{
    const auto screens = RtcDisplayCapture::screens();
    ASSERT_EQ(screens.size(), 1);
    EXPECT_FALSE(screens.first().id.isEmpty());
    EXPECT_EQ(screens.first().geometry, kMonitor);
}

TEST_F(WaylandCaptureTest, ClientsColourReachesAPeer)
{
    const auto screen = RtcDisplayCapture::screens().first();
    stream = runTask(RtcDisplayCapture::capture({.screenId = screen.id, .frameRate = 30}));
    test::WebrtcPeerPair peers;
    peers.offerer.pc->addTrack(stream->videoTracks().first(), {stream->id()});
    peers.connect();
    ASSERT_TRUE(waitUntil([&] { return !peers.answerer.tracks.isEmpty(); }));
    renderer.setSource(peers.answerer.tracks.first().track);
    ASSERT_TRUE(waitUntil([&] { return webrtcColorNear(pixel({960, 540}), kBackground); }, 15s));
    EXPECT_EQ(renderer.videoWidth(), kMonitor.width());
    EXPECT_EQ(renderer.videoHeight(), kMonitor.height());

    // A later change shows up too: the capture is live.
    ASSERT_TRUE(client.paint(Qt::yellow));
    EXPECT_TRUE(waitUntil([&] { return webrtcColorNear(pixel({960, 540}), Qt::yellow); }, 10s));
}

TEST_F(WaylandCaptureTest, StillScreenIsSentAtTheStillPace)
{
    captureLocally({.frameRate = 30});
    ASSERT_TRUE(client.paint(Qt::darkGreen));
    ASSERT_TRUE(waitUntil([&] { return webrtcColorNear(pixel({10, 10}), Qt::darkGreen); }));
    // Right after a change the picture is sent at the frame rate for a moment…
    const qint64 changedAt = clock.elapsed();
    test::spin(1s);
    const auto afterChange = std::count_if(arrivals.begin(), arrivals.end(), [&](qint64 at) { return at > changedAt; });
    EXPECT_GE(afterChange, 10);
    // …then twice a second, though the compositor sends nothing while nothing changes.
    test::spin(1s);
    const qint64 stillFrom = clock.elapsed();
    test::spin(3s);
    const auto still = std::count_if(arrivals.begin(), arrivals.end(), [&](qint64 at) { return at > stillFrom; });
    EXPECT_GE(still, 4);
    EXPECT_LE(still, 9);
}

TEST_F(WaylandCaptureTest, PointerIsDrawnWhereTheMetadataPutsIt)
{
    captureLocally({.frameRate = 30, .cursor = true});
    ASSERT_TRUE(cast.movePointer(600, 400));
    EXPECT_TRUE(waitUntil([&] { return pointerDrawnAt({600, 400}) && !pointerDrawnAt({1200, 700}); }));
    // The pointer's hot spot is its picture's top left corner: the white frame starts there.
    EXPECT_TRUE(webrtcColorNear(pixel({600, 400}), Qt::white));
    EXPECT_TRUE(webrtcColorNear(pixel({599, 399}), kBackground));

    ASSERT_TRUE(cast.movePointer(1200, 700));
    EXPECT_TRUE(waitUntil([&] { return pointerDrawnAt({1200, 700}) && !pointerDrawnAt({600, 400}); }));
}

TEST_F(WaylandCaptureTest, PointerIsLeftOutUnlessAsked)
{
    captureLocally({.frameRate = 30, .cursor = false});
    ASSERT_TRUE(cast.movePointer(600, 400));
    // A change after the move, so that a frame taken after it is surely shown.
    ASSERT_TRUE(client.paint(Qt::darkGreen));
    ASSERT_TRUE(waitUntil([&] { return webrtcColorNear(pixel({10, 10}), Qt::darkGreen); }));
    ASSERT_TRUE(client.paint(kBackground));
    ASSERT_TRUE(waitUntil([&] { return webrtcColorNear(pixel({10, 10}), kBackground); }));
    EXPECT_FALSE(pointerDrawnAt({600, 400}));
}

TEST_F(WaylandCaptureTest, CropSendsOnlyTheChosenRectangle)
{
    struct Case {
        QRect crop;
        QSize sent;
    };
    for (const Case& c : {Case{QRect(100, 50, 640, 360), QSize(640, 360)},
                          // Cut at the screen's edge, and to even sizes for the encoder.
                          Case{QRect(1801, 1001, 400, 400), QSize(118, 78)}}) {
        SCOPED_TRACE(c.crop.x());
        auto cropped = runTask(RtcDisplayCapture::capture({.frameRate = 30, .crop = c.crop}));
        RtcVideoRenderer local;
        local.setSource(cropped->videoTracks().first());
        EXPECT_TRUE(waitUntil([&] { return QSize(local.videoWidth(), local.videoHeight()) == c.sent; }));
        EXPECT_TRUE(waitUntil([&] {
            return webrtcColorNear(local.frame().pixelColor(c.sent.width() / 2, c.sent.height() / 2), kBackground);
        }));
        local.dispose();
        cropped->dispose();
    }
}

TEST_F(WaylandCaptureTest, ClearedSessionEndsTheCaptureAndHasNoScreen)
{
    captureLocally({.frameRate = 30});
    RtcScreenCastSource::clear();
    test::spin(300ms);
    const qsizetype frames = arrivals.size();
    client.paint(Qt::darkGreen);
    test::spin(1500ms);
    EXPECT_EQ(arrivals.size(), frames);
    EXPECT_TRUE(RtcDisplayCapture::screens().isEmpty());
    EXPECT_THROW(runTask(RtcDisplayCapture::capture({.frameRate = 30})), PlatformError);
}

TEST_F(WaylandCaptureTest, UnusableStreamsFailWithAClearError)
{
    struct Case {
        const char* name;
        bool fd;
        std::uint32_t node;
        RtcDisplayCaptureOptions options;
    };
    const Case cases[] = {
        {"no such node", true, 999'999, {}},
        {"no fd", false, 0, {}},
        {"unknown screen", true, 0, {.screenId = "42"}},
        {"crop outside the screen", true, 0, {.crop = QRect(3000, 3000, 100, 100)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcScreenCastSource::use({.pipeWireFd = c.fd ? test::MutterScreenCast::connectPipeWire() : -1,
                                  .nodeId = c.node ? c.node : cast.nodeId(),
                                  .geometry = kMonitor});
        QElapsedTimer waited;
        waited.start();
        try {
            runTask(RtcDisplayCapture::capture(c.options));
            ADD_FAILURE() << "the capture started";
        } catch (const PlatformError& error) {
            EXPECT_FALSE(error.message().isEmpty());
        }
        EXPECT_LT(waited.elapsed(), 12'000);
    }
}

}  // namespace
}  // namespace zembra
