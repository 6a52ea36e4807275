// The host's screen video end to end: the real RemoteControlHost (signalling through a local
// zembra-backend) against a receiving peer, 1920x1080 Xvfb captured at 30 fps, and in the same run
// the bare WebRTC layer pipeline for reference. Two scenes: a mark on a still screen, and a busy
// screen that scrolls text and pictures by tens of pixels every frame.

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/session/host/remote_control_host.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "engine/method_channel.h"
#include "bench/common/bench_loop.h"
#include "bench/common/mark_latency.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/protocol_test_viewer.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cstdio>

// Xlib's macros last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace zembra;
using namespace std::chrono_literals;
using bench::waitFor;

namespace {

// The virtual display, the prepared page and the scroll arithmetic all take their size from here,
// so a change reaches them together.
constexpr QSize kScreen(1920, 1080);
constexpr int kSamples = 60;
// The mark sits in the top-left fifth of the screen.
constexpr QRect kMarkArea(0, 0, kScreen.width() / 5, kScreen.height() / 5);
// The busy scene scrolls this far every frame: the whole picture changes, as in a fast scroll.
constexpr int kScrollStep = 40;


// Draws the scenes on the Xvfb root over one connection of its own.
class ScenePainter {
public:
    // Opens the connection and draws the whole page once, so that scroll() just copies a ready
    // strip for each frame. The page is three screens high, 3240 rows. Drawing text into a QImage
    // needs the QGuiApplication to exist already.
    explicit ScenePainter(const QString& display) : _display(XOpenDisplay(display.toLatin1().constData()))
    {
        _root = DefaultRootWindow(_display);
        _gc = XCreateGC(_display, _root, 0, nullptr);
        // RGB32 keeps four bytes per pixel, which is the layout scroll() describes to Xlib when it
        // passes these rows on unconverted.
        _page = QImage(kScreen.width(), kScreen.height() * 3, QImage::Format_RGB32);
        _page.fill(Qt::white);
        QPainter painter(&_page);
        QFont font = painter.font();
        font.setPixelSize(22);
        painter.setFont(font);
        for (int line = 0; line * 30 < _page.height(); ++line) {
            if (line % 12 == 5) {
                // A picture every few lines: gradients are what costs an encoder most.
                QLinearGradient gradient(0, line * 30, kScreen.width(), line * 30 + 240);
                gradient.setColorAt(0, QColor::fromHsv((line * 37) % 360, 200, 230));
                gradient.setColorAt(1, QColor::fromHsv((line * 71) % 360, 255, 120));
                painter.fillRect(QRect(300, line * 30, 1300, 240), gradient);
            }
            painter.setPen(QColor::fromHsv((line * 13) % 360, 180, 90));
            // The y value is the text's baseline, so 24 puts the letters inside their 30-row line.
            // Both %1 places receive the same line number.
            painter.drawText(20, line * 30 + 24,
                             QStringLiteral("%1  Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
                                            "tempor incididunt ut labore et dolore magna aliqua — riga %1")
                                 .arg(line));
        }
    }
    // The graphics context belongs to the connection, so it is freed before the connection closes.
    ~ScenePainter()
    {
        XFreeGC(_display, _gc);
        XCloseDisplay(_display);
    }

    void fill(QRect area, QColor color)
    {
        // Masking drops the alpha byte of the QRgb, leaving 0xRRGGBB: white goes from 0xffffffff
        // to 0xffffff.
        XSetForeground(_display, _gc, color.rgb() & 0xffffff);
        XFillRectangle(_display, _root, _gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()));
        // Xlib buffers requests. XSync sends them and waits until the server has processed them,
        // so the colour is on the root window when fill() returns and not at some later flush.
        XSync(_display, False);
    }

    // One frame of the busy scene: the screen moves up by kScrollStep, new rows come in at the bottom,
    // and the mark is drawn again where it belongs.
    void scroll(QColor mark)
    {
        // Rows 40 to 1079 move to 0 to 1039. The server handles the overlap of source and target.
        // The old mark moves up as well, and the bottom 40 rows stay stale until the strip below
        // is put there.
        XCopyArea(_display, _root, _root, _gc, 0, kScrollStep, unsigned(kScreen.width()),
                  unsigned(kScreen.height() - kScrollStep), 0, 0);
        // The first strip comes from row 1080, just below the first screen of the page. The
        // modulus is 3240 - 40 = 3200, so a strip that starts below it always fits in the page: at
        // offset 2080 the row is 3160, and at 2120 it wraps to 0.
        const int row = (_offset + kScreen.height()) % (_page.height() - kScrollStep);
        const QImage strip = _page.copy(0, row, kScreen.width(), kScrollStep);
        // XCreateImage takes the pointer without copying the pixels, so strip must stay alive
        // until XPutImage has run.
        XImage* image = XCreateImage(_display, DefaultVisual(_display, DefaultScreen(_display)), 24, ZPixmap, 0,
                                     const_cast<char*>(reinterpret_cast<const char*>(strip.constBits())),
                                     unsigned(strip.width()), unsigned(strip.height()), 32, int(strip.bytesPerLine()));
        XPutImage(_display, _root, _gc, image, 0, 0, 0, kScreen.height() - kScrollStep, unsigned(strip.width()),
                  unsigned(strip.height()));
        // XDestroyImage also frees the data it points to, but these pixels belong to strip.
        // Clearing the pointer leaves just the XImage structure to be freed.
        image->data = nullptr;
        XDestroyImage(image);
        _offset += kScrollStep;
        // This comes last because the copy has shifted the mark. Its XSync also pushes out the
        // copy and the strip queued before it.
        fill(kMarkArea, mark);
    }

private:
    Display* _display;
    Window _root = 0;
    GC _gc = nullptr;
    QImage _page;
    // Rows scrolled so far. It carries on between runs, since main() uses one painter for all of
    // them.
    int _offset = 0;
};

// Results of one run. measure() fills the latency, fps and cpu part, and its callers add the
// encoder's part. A -1 means that no value was obtained.
struct Figures {
    double p50 = -1;
    double p95 = -1;
    int samples = 0;
    double fps = 0;
    double cpu = 0;
    QString limitation;
    double encodeMs = -1;
    double encodedFps = -1;
};

// Draws the marks; with `busy` the screen scrolls under them at 30 frames/s.
Figures measure(ScenePainter& painter, RtcVideoRenderer& renderer, bool busy)
{
    // The mark now on screen, shared by both lambdas. Without it a scroll tick would paint an
    // outdated colour over the mark just drawn.
    int shown = 0;
    QTimer scroller;
    QObject::connect(&scroller, &QTimer::timeout, [&] { painter.scroll(bench::kMarks[shown]); });
    if (busy) {
        // 33 ms is about 30 ticks a second. The timer is local, so scrolling ends when the
        // measurement returns.
        scroller.start(33);
    }
    const bench::MarkLatency latency = bench::measureMarkLatency(
        renderer,
        [&](int mark) {
            // The new mark is recorded for the scroller and also painted at once, so it does not
            // wait up to 33 ms for the next tick.
            shown = mark;
            painter.fill(kMarkArea, bench::kMarks[mark]);
        },
        kSamples);
    return Figures{.p50 = latency.p50, .p95 = latency.p95, .samples = latency.samples, .fps = latency.fps, .cpu = latency.cpu};
}

// Takes the encoder's figures from the sender's statistics. Without an outbound report the
// defaults in figures remain.
void readEncoder(const QList<RtcStatsReport>& sent, Figures& figures)
{
    const RtcStatsReport* outbound = test::webrtcReport(sent, QStringLiteral("outbound-rtp"));
    if (!outbound) {
        return;
    }
    const double encoded = outbound->values.value("framesEncoded", 0.0);
    if (encoded > 0) {
        // totalEncodeTime is in seconds and both counters run from the start of the stream, so
        // this is a mean over its whole life: 3.0 s for 600 frames gives 5 ms.
        figures.encodeMs = outbound->values.value("totalEncodeTime", 0.0) * 1000.0 / encoded;
    }
    figures.limitation = QString::fromStdString(outbound->values.value("qualityLimitationReason", std::string("none")));
}

// The bare layer: capture, one peer pair, VP8 as the host prefers it, the library's defaults otherwise.
Figures runBare(ScenePainter& painter, bool busy)
{
    test::WebrtcPeerPair peers;
    RtcDisplayCaptureOptions options{.frameRate = 30};
    auto stream = test::runTask(RtcDisplayCapture::capture(options));
    auto sender = peers.offerer.pc->addTrack(stream->videoTracks().first(), {stream->id()});
    for (const auto& transceiver : peers.offerer.pc->transceivers()) {
        if (transceiver->sender()->id() == sender->id()) {
            // Preferences take effect in negotiation, so they are set before peers.connect(). The
            // loop finds the right transceiver by its sender's id.
            transceiver->setCodecPreferences(prioritizeMacScreenCodecs(RtcFactory::instance().senderCapabilities(RtcMediaKind::video)));
        }
    }
    peers.connect();
    // The remote track arrives asynchronously, and first() below needs a list that is not empty.
    waitFor([&] { return !peers.answerer.tracks.isEmpty(); });
    RtcVideoRenderer renderer;
    renderer.setSource(peers.answerer.tracks.first().track);
    const QList<RtcStatsReport> start = test::runTask(sender->getStats());
    const RtcStatsReport* atStart = test::webrtcReport(start, QStringLiteral("outbound-rtp"));
    // framesEncoded is cumulative, so the count before the measurement is kept and subtracted
    // later. With 45 before and 645 after 20,000 ms the rate is 30 fps.
    const double encodedBefore = atStart ? atStart->values.value("framesEncoded", 0.0) : 0.0;
    QElapsedTimer clock;
    clock.start();
    Figures figures = measure(painter, renderer, busy);
    const QList<RtcStatsReport> sent = test::runTask(sender->getStats());
    readEncoder(sent, figures);
    if (const auto* report = test::webrtcReport(sent, QStringLiteral("outbound-rtp"))) {
        figures.encodedFps = (report->values.value("framesEncoded", 0.0) - encodedBefore) * 1000.0 / clock.elapsed();
    }
    renderer.dispose();
    stream->dispose();
    return figures;
}

// The native program as the host sees it: screen recording allowed, input granted.
void answerLikeTheReceiver(MethodChannel& channel)
{
    // The handler captures nothing, so it may safely outlive this function. Methods it does not
    // recognise are answered with notImplemented.
    channel.setMethodCallHandler([](const MethodCall& call, MethodChannel::Reply reply) {
        if (call.method == "requestScreenCapture" || call.method == "enableAutomaticRemoteInput") {
            reply(MethodResult::success(true));
        } else if (call.method == "mainDisplayId") {
            reply(MethodResult::success(std::int64_t(0)));
        } else if (call.method == "disableRemoteInput") {
            reply(MethodResult::success(nullptr));
        } else {
            reply(MethodResult::notImplemented());
        }
    });
}

// Runs one host and one viewer through a fresh backend session and measures at the viewer's
// renderer. Objects used by pointer or reference are declared before their users, so they are
// destroyed after them.
Figures runHost(test::BackendProcess& backend, ScenePainter& painter, bool busy)
{
    ZembraCloudApi api(ZembraCloudApiOptions{.baseUrl = backend.baseUrl()});
    const test::LiveSession session = test::runTask(test::openLiveSession(backend));
    CloudSignalingChannel device({.api = &api, .role = QStringLiteral("device"), .sessionId = session.sessionId,
                                  .token = session.hostToken});
    CloudSignalingChannel viewerSignaling({.api = &api,
                                           .role = QStringLiteral("operator"),
                                           .sessionId = session.sessionId,
                                           .token = session.operatorToken,
                                           .peerName = QStringLiteral("Tecnico"),
                                           .showChatNotification = [](const QString&, const QString&, const QString&,
                                                                      const QString&) {}});
    // Both channels below share this messenger and one name, so what the host asks through native
    // is answered by the handler on program. The handler is in place before the host starts.
    BinaryMessenger messenger;
    MethodChannel program(messenger, QStringLiteral("zembra/macos_receiver"));
    answerLikeTheReceiver(program);
    NativeMethodChannel native(messenger, QStringLiteral("zembra/macos_receiver"));
    ZembraLinkClient link(8767);
    test::ProtocolTestViewer viewer({.signaling = &viewerSignaling});
    // The encoder's frame count over time, as the host reports it each second.
    QElapsedTimer reportClock;
    reportClock.start();
    // Pairs of elapsed milliseconds and the frame count reported at that moment.
    std::vector<std::pair<qint64, int>> encoded;
    RemoteControlHost host({.automaticMacRemoteInput = true,
                            .linkClient = &link,
                            .onStats =
                                [&](const HostStats& stats) {
                                    if (stats.bitrateKbps) {
                                        encoded.emplace_back(reportClock.elapsed(), stats.framesEncoded);
                                    }
                                },
                            .signaling = &device,
                            .useMacScreenCapture = true,
                            .nativeChannel = &native});
    test::runTask(host.start());
    // Connection and first picture are both awaited, so that session setup stays out of the
    // latency samples.
    waitFor([&] { return host.state() == RemoteSessionState::connected && viewer.connected(); }, 30s);
    waitFor([&] { return viewer.renderer().framesRendered() > 0; }, 20s);
    // Index of the first report to arrive once the measurement has begun; earlier ones cover the
    // start-up.
    const std::size_t first = encoded.size();
    Figures figures = measure(painter, viewer.renderer(), busy);
    if (const auto& sample = host.lastVideoSample()) {
        figures.limitation = sample->qualityLimitationReason.value_or(QStringLiteral("none"));
        figures.encodeMs = sample->encodeMsPerFrame.value_or(-1);
    }
    // A rate needs two reports from the measured span. With first = 3 and five entries, numbers 3
    // and 4 are used: 50 frames at 1,000 ms and 650 at 21,000 ms make 30 fps. Otherwise encodedFps
    // stays -1.
    if (encoded.size() > first + 1) {
        const auto& [startMs, startFrames] = encoded[first];
        const auto& [endMs, endFrames] = encoded.back();
        figures.encodedFps = (endFrames - startFrames) * 1000.0 / double(endMs - startMs);
    }
    // The two ends close before the signalling channels they were given, while the api behind
    // those channels still exists.
    test::runTask(host.dispose());
    viewer.dispose();
    test::runTask(device.dispose());
    test::runTask(viewerSignaling.dispose());
    return figures;
}

// Writes one "name: value unit" line per figure. kind is a prefix inside the name, empty for the
// host and "bare_" for the reference, as in host_video_busy_bare_cpu.
void print(const char* scene, const char* kind, const Figures& f)
{
    std::printf("host_video_%s_%slatency_p50: %.0f ms\n", scene, kind, f.p50);
    std::printf("host_video_%s_%slatency_p95: %.0f ms\n", scene, kind, f.p95);
    std::printf("host_video_%s_%ssamples: %d of %d\n", scene, kind, f.samples, kSamples);
    std::printf("host_video_%s_%sreceived_fps: %.1f fps\n", scene, kind, f.fps);
    std::printf("host_video_%s_%scpu: %.2f s/s\n", scene, kind, f.cpu);
    std::printf("host_video_%s_%sencoded_fps: %.1f fps\n", scene, kind, f.encodedFps);
    std::printf("host_video_%s_%sencode_time: %.1f ms\n", scene, kind, f.encodeMs);
    std::printf("host_video_%s_%squality_limitation: %s reason\n", scene, kind, qPrintable(f.limitation));
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt reads this when the application object is constructed, so it must be set first. The
    // offscreen platform lets Qt run without a display of its own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    // Packets go to 127.0.0.1 only.
    RtcFactory::setLoopbackOnly(true);
    for (const QString& url : configuredStunUrls()) {
        if (!url.contains(QStringLiteral("127.0.0.1"))) {
            std::fprintf(stderr, "configure with -DZEMBRA_STUN_URLS= (scripts/build does): %s\n", qPrintable(url));
            return 1;
        }
    }
    test::WebrtcXvfbDisplay display;
    if (!display.start(kScreen)) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    auto backend = test::BackendProcess::start();
    ScenePainter painter(display.name());
    // A plain background for the still scene. In the busy scene it takes 27 steps of 40 rows to
    // scroll it off the screen.
    painter.fill(QRect(QPoint(0, 0), kScreen), Qt::darkGray);
    // A scene named on the command line runs alone.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // The still scene goes first, because the busy one leaves its scrolled page on the root
    // window.
    for (const bool busy : {false, true}) {
        const char* scene = busy ? "busy" : "still";
        if (!only.isEmpty() && only != QLatin1String(scene)) {
            continue;
        }
        // Progress goes to stderr, which keeps stdout for the figures.
        std::fprintf(stderr, "bench: %s scene, bare layer\n", scene);
        const Figures bare = runBare(painter, busy);
        std::fprintf(stderr, "bench: %s scene, host session\n", scene);
        const Figures hosted = runHost(*backend, painter, busy);
        print(scene, "", hosted);
        print(scene, "bare_", bare);
        // Host median over bare median: 90 ms against 60 ms prints 1.50. Without a positive bare
        // median it prints -1.
        std::printf("host_video_%s_latency_ratio: %.2f x\n", scene, bare.p50 > 0 ? hosted.p50 / bare.p50 : -1.0);
        std::fflush(stdout);
    }
    // By now the peers, host and renderers of every run are gone, as they were local to runBare()
    // and runHost().
    RtcFactory::shutdown();
    return 0;
}
