// Desktop video under Xvfb at 1920x1080, captured at 30 fps and sent between two peers of this process,
// with the sender set up like a session's balanced preset. Two scenes: a mark drawn on a still screen,
// and a busy screen (a page scrolled by tens of pixels every frame). For each, every stage of the path
// from drawing to the view holding the frame, the received and shown frame rate, the bytes per second,
// the encoder's bitrate and what limits its quality, and the CPU. The reference in the same run is the
// bare full-screen grab, the floor of an uncompressed path. Arguments pick codecs ("vp8", "h264").
// With --wayland the same scenes run afterwards on a headless GNOME Wayland desktop too (the bench
// starts it), captured through its screen-cast stream, with the compositor's CPU beside (*_wayland_*).

#include "bench/common/bench_loop.h"
#include "bench/common/thread_cpu.h"
#include "bench/webrtc_video/screen_painter.h"
#include "bench/webrtc_video/stage_probe.h"
#include "bench/webrtc_video/wayland_screen_painter.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_screen_cast_source.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "platform/webrtc/rtc_video_view.h"
#include "tests/support/run_task.h"
#include "tests/support/wayland/mutter_screen_cast.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <rtc_base/time_utils.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <vector>

using namespace zembra;
using namespace zembra::bench;
using namespace std::chrono_literals;

namespace {

// The sending side's own threads: the capture and the encoder (its worker threads carry its name).
bool sendingThread(const QString& name)
{
    // Linux keeps only 15 characters of a thread name, so one prefix here stops in the middle of a
    // word. Matching by prefix also accepts names that carry a suffix.
    return name.startsWith(QStringLiteral("zembra-capture")) || name.startsWith(QStringLiteral("EncoderQueue")) ||
           name.startsWith(QStringLiteral("rtp_send_contro")) || name.startsWith(QStringLiteral("PacerQueue"));
}

// main() fills four quadrants of 960x540 by number, so a change of this size has to be made there
// too.
constexpr QSize kScreen(1920, 1080);
// A console window on a laptop: the picture is scaled down to fit, as in most sessions.
constexpr QSize kViewSize(1600, 900);
// The stage figures of the still scene rest on at most this many values: p50 of 60 is the 31st
// smallest and p95 the 58th.
constexpr int kStillSamples = 60;
constexpr auto kWindow = 6s;
// The page is three screens high and scrolls over 2160 lines, so at 40 a frame the content repeats
// after 54 frames.
constexpr int kBusyStep = 40;

// The probe point of a picture the renderer may have scaled from the screen's size.
QColor probeColor(const QImage& picture)
{
    // Multiplies before dividing because these are integers: in a picture 1600 wide, x = 96 lands
    // on 96 * 1600 / 1920 = 80, while 1600 / 1920 taken first would be 0.
    return picture.pixelColor(kProbeX * picture.width() / kScreen.width(), kProbeY * picture.height() / kScreen.height());
}

// The view as the console uses it, noting which mark each paint shows.
class ProbedView : public RtcVideoView {
public:
    void paintEvent(QPaintEvent* event) override
    {
        // The base class paints first, so the time noted below includes the cost of drawing the
        // frame.
        RtcVideoView::paintEvent(event);
        const QImage picture = frame();
        if (!picture.isNull()) {
            // Counts paints and not distinct frames, so a repaint of the same picture raises
            // shown_fps too. Paints before the first frame are left out.
            ++paints;
            const auto mark = markOf(probeColor(picture));
            log.note(mark, {.atUs = rtc::TimeMicros()});
            // A paint with no recognised mark leaves the last one standing; the still scene waits
            // for this value to reach the mark it has just drawn.
            if (mark) {
                shown = *mark;
            }
        }
    }

    MarkLog log;
    // -1 equals no index into kMarks, so a wait for mark 0 cannot end before a paint has shown it.
    int shown = -1;
    quint64 paints = 0;
};

QList<RtcCodecCapability> preferring(const QString& mimeType)
{
    QList<RtcCodecCapability> first;
    QList<RtcCodecCapability> rest;
    // Several entries can share a mime type, for example H264 with different profiles; they keep
    // their order among themselves. The others go behind instead of being left out, because a
    // codec missing from the preferences is not offered at all.
    for (const auto& codec : RtcFactory::instance().senderCapabilities(RtcMediaKind::video)) {
        (codec.mimeType.compare(mimeType, Qt::CaseInsensitive) == 0 ? first : rest) << codec;
    }
    return first + rest;
}

// What a session's balanced preset asks of the sender.
void applyBalancedPreset(RtcRtpSender& sender)
{
    RtcRtpParameters parameters = sender.parameters();
    // When bandwidth or CPU runs short the frame rate should give way before the size; sent_fps
    // and sent_width show what happened.
    parameters.degradationPreference = RtcDegradationPreference::maintainResolution;
    for (RtcRtpEncoding& encoding : parameters.encodings) {
        encoding.minBitrateBps = 1'500'000;
        encoding.maxBitrateBps = 8'000'000;
        // Equal to the frame rate asked of the capture in run().
        encoding.maxFramerate = 30;
        encoding.priority = RtcPriority::high;
        encoding.networkPriority = RtcPriority::high;
    }
    // A refusal does not stop the run: the figures still come out, measured with the sender's
    // earlier parameters, and this line on stderr is the only sign of it.
    if (!test::runTask(sender.setParameters(std::move(parameters)))) {
        std::fprintf(stderr, "the sender refused the balanced preset\n");
    }
}

// CPU seconds of the Wayland compositor the session script started, 0 without one.
double compositorCpuSeconds()
{
    const QByteArray pid = qgetenv("ZEMBRA_WAYLAND_COMPOSITOR_PID");
    QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
    if (pid.isEmpty() || !stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // The fields after the command's closing parenthesis; user and system time are the 12th and 13th.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

struct Snapshot {
    QList<RtcStatsReport> sent;
    QList<RtcStatsReport> received;
    double cpu = 0;
    double compositorCpu = 0;
    std::map<QString, double> threads;
    double painterCpu = 0;
    qint64 atUs = 0;

    double value(bool outbound, const char* name) const
    {
        const auto* report = test::webrtcReport(outbound ? sent : received,
                                                outbound ? QStringLiteral("outbound-rtp") : QStringLiteral("inbound-rtp"));
        // A missing report, a missing name and a value that is no number all read as 0, so a
        // figure of 0 can also mean that the stack did not report it.
        if (!report || !report->values.contains(name) || !report->values[name].is_number()) {
            return 0;
        }
        return report->values[name].get<double>();
    }
    QString text(bool outbound, const char* name) const
    {
        const auto* report = test::webrtcReport(outbound ? sent : received,
                                                outbound ? QStringLiteral("outbound-rtp") : QStringLiteral("inbound-rtp"));
        if (!report || !report->values.contains(name) || !report->values[name].is_string()) {
            return QStringLiteral("-");
        }
        return QString::fromStdString(report->values[name].get<std::string>());
    }
};

Snapshot snapshot(test::WebrtcPeerPair& peers, const ScenePainter& painter)
{
    Snapshot shot;
    shot.sent = test::runTask(peers.offerer.pc->getStats());
    shot.received = test::runTask(peers.answerer.pc->getStats());
    shot.cpu = cpuSeconds();
    shot.compositorCpu = compositorCpuSeconds();
    shot.threads = threadCpuSeconds();
    shot.painterCpu = painter.scrollCpuSeconds();
    shot.atUs = rtc::TimeMicros();
    return shot;
}

// One drawing followed along the path; 0 where a probe did not see it.
struct Journey {
    // All times are in microseconds. 0 means "not seen", and stage() leaves out a journey that
    // lacks either end.
    qint64 drawn = 0;
    qint64 captured = 0;
    // Both packet times arrive with the decoded sighting and stay 0 when the frame carried no
    // packet information.
    qint64 firstPacket = 0;
    qint64 lastPacket = 0;
    qint64 decoded = 0;
    qint64 rendered = 0;
    qint64 shown = 0;
};

// Gives each mark seen by a probe to the latest drawing of that mark before it; the first sighting wins.
void follow(std::vector<Journey>& journeys, const std::vector<Drawing>& drawings, const std::vector<MarkSeen>& seen,
            const std::function<void(Journey&, const MarkSeen&)>& store, const std::function<qint64(const Journey&)>& stored)
{
    for (const MarkSeen& sighting : seen) {
        // Walks from the newest drawing back. With mark 2 drawn at 1000 and at 9000, a sighting at
        // 9500 belongs to the second and one at 5000 to the first. This holds while the path takes
        // less time than one full cycle of the marks; a longer delay would be credited to a newer
        // drawing.
        for (size_t index = drawings.size(); index-- > 0;) {
            if (drawings[index].mark == sighting.mark && drawings[index].atUs <= sighting.atUs) {
                if (stored(journeys[index]) == 0) {
                    store(journeys[index], sighting);
                }
                // Leaves the loop even when nothing was stored, or a repeated sighting would slide
                // back to an older drawing of the same mark.
                break;
            }
        }
    }
}

class Figures {
public:
    explicit Figures(QString prefix) : _prefix(std::move(prefix)) {}

    void print(const char* name, double value, const char* unit, const char* format = "%.1f") const
    {
        std::printf("%s_%s: ", qPrintable(_prefix), name);
        std::printf(format, value);
        std::printf(" %s\n", unit);
    }
    void text(const char* name, const QString& value) const
    {
        std::printf("%s_%s: %s\n", qPrintable(_prefix), name, qPrintable(value));
    }
    // p50 and p95 in ms of `to - from` over the journeys that have both; returns the p50.
    double stage(const char* name, const std::vector<Journey>& journeys, qint64 Journey::*from, qint64 Journey::*to) const
    {
        QList<double> values;
        for (const Journey& journey : journeys) {
            if (journey.*from != 0 && journey.*to != 0) {
                values << (journey.*to - journey.*from) / 1000.0;
            }
        }
        std::sort(values.begin(), values.end());
        auto percentile = [&](double p) {
            return values.isEmpty() ? -1.0 : values[std::min<qsizetype>(values.size() - 1, qsizetype(p * values.size()))];
        };
        print((std::string(name) + "_p50").c_str(), percentile(0.5), "ms");
        print((std::string(name) + "_p95").c_str(), percentile(0.95), "ms");
        return percentile(0.5);
    }

private:
    QString _prefix;
};

// What a Wayland scene is held against.
struct SceneResult {
    double latencyP50 = -1;
    double receivedFps = 0;
};

// `desktop` is empty for the X display, "wayland" for the Wayland desktop.
SceneResult run(ScenePainter& painter, const QString& codec, const char* codecName, bool busy,
                const RtcConfiguration& configuration, const QString& desktop = {})
{
    test::WebrtcPeerPair peers(configuration);
    auto stream = test::runTask(RtcDisplayCapture::capture({.frameRate = 30}));
    auto localTrack = stream->videoTracks().first();
    auto sender = peers.offerer.pc->addTrack(localTrack, {stream->id()});
    for (const auto& transceiver : peers.offerer.pc->transceivers()) {
        if (transceiver->sender()->id() == sender->id()) {
            transceiver->setCodecPreferences(preferring(codec));
        }
    }
    peers.connect();
    waitFor([&] { return !peers.answerer.tracks.isEmpty(); });
    applyBalancedPreset(*sender);

    // The probes come before the renderer on the same threads, so they see a frame first.
    FrameProbe captured;
    FrameProbe decoded;
    localTrack->impl().video()->AddOrUpdateSink(&captured, rtc::VideoSinkWants());
    auto remoteTrack = peers.answerer.tracks.first().track;
    remoteTrack->impl().video()->AddOrUpdateSink(&decoded, rtc::VideoSinkWants());

    ProbedView view;
    view.resize(kViewSize);
    view.show();
    MarkLog rendered;
    RtcVideoRenderer renderer;
    renderer.setCallbacks({.onFrame = [&](const QImage& frame) {
        rendered.note(markOf(probeColor(frame)), {.atUs = rtc::TimeMicros()});
        view.setFrame(frame);
    }});
    view.setOnResize([&](QSize size) { renderer.setFitSize(size); });
    renderer.setSource(remoteTrack);
    waitFor([&] { return renderer.framesRendered() > 30; }, 20s);

    const QString scene = desktop.isEmpty() ? QString::fromLatin1(busy ? "busy" : "still")
                                            : desktop + QLatin1Char('_') + QLatin1String(busy ? "busy" : "still");
    const QString prefix = QStringLiteral("webrtc_video_%1_%2_1080p30").arg(QLatin1String(codecName), scene);
    const Figures figures(prefix);
    Snapshot before;
    Snapshot after;
    quint64 decodedBefore = 0;
    quint64 shownBefore = 0;
    quint64 decodedAfter = 0;
    quint64 shownAfter = 0;
    auto drop = [&] {
        painter.drawings();
        captured.log.take();
        decoded.log.take();
        rendered.take();
        view.log.take();
    };
    auto openWindow = [&] {
        before = snapshot(peers, painter);
        decodedBefore = decoded.frames;
        shownBefore = view.paints;
    };
    auto closeWindow = [&] {
        after = snapshot(peers, painter);
        decodedAfter = decoded.frames;
        shownAfter = view.paints;
    };
    std::vector<Drawing> drawings;
    if (busy) {
        painter.startScrolling(kBusyStep, 30);
        // The bandwidth estimate ramps up first.
        sleepFor(3s);
        drop();
        openWindow();
        sleepFor(kWindow);
        closeWindow();
        painter.stopScrolling();
        drawings = painter.drawings();
    } else {
        drop();
        openWindow();
        for (int sample = 0; sample < kStillSamples; ++sample) {
            const int mark = sample % kMarks.size();
            painter.mark(QRect(0, 0, kScreen.width() / 5, kScreen.height() / 5), mark);
            waitFor([&] { return view.shown == mark; }, 2s);
            sleepFor(100ms);
        }
        closeWindow();
        drawings = painter.drawings();
    }

    std::vector<Journey> journeys(drawings.size());
    for (size_t index = 0; index < drawings.size(); ++index) {
        journeys[index].drawn = drawings[index].atUs;
    }
    follow(journeys, drawings, captured.log.take(), [](Journey& j, const MarkSeen& s) { j.captured = s.atUs; },
           [](const Journey& j) { return j.captured; });
    follow(
        journeys, drawings, decoded.log.take(),
        [](Journey& j, const MarkSeen& s) {
            j.decoded = s.atUs;
            j.firstPacket = s.firstPacketUs;
            j.lastPacket = s.lastPacketUs;
        },
        [](const Journey& j) { return j.decoded; });
    follow(journeys, drawings, rendered.take(), [](Journey& j, const MarkSeen& s) { j.rendered = s.atUs; },
           [](const Journey& j) { return j.rendered; });
    follow(journeys, drawings, view.log.take(), [](Journey& j, const MarkSeen& s) { j.shown = s.atUs; },
           [](const Journey& j) { return j.shown; });

    const double seconds = (after.atUs - before.atUs) / 1e6;
    auto delta = [&](bool outbound, const char* name) { return after.value(outbound, name) - before.value(outbound, name); };
    auto perFrame = [&](bool outbound, const char* total, const char* count) {
        const double frames = delta(outbound, count);
        return frames > 0 ? delta(outbound, total) * 1000.0 / frames : -1.0;
    };
    const auto shownCount = std::count_if(journeys.begin(), journeys.end(), [](const Journey& j) { return j.shown != 0; });

    SceneResult result;
    result.latencyP50 = figures.stage("latency", journeys, &Journey::drawn, &Journey::shown);
    figures.stage("draw_to_decoded", journeys, &Journey::drawn, &Journey::decoded);
    figures.print("drawings_shown", double(shownCount), qPrintable(QStringLiteral("of %1").arg(drawings.size())), "%.0f");
    figures.stage("capture", journeys, &Journey::drawn, &Journey::captured);
    figures.print("encode_time", perFrame(true, "totalEncodeTime", "framesEncoded"), "ms");
    figures.stage("captured_to_received", journeys, &Journey::captured, &Journey::lastPacket);
    figures.print("pacer_delay", perFrame(true, "totalPacketSendDelay", "packetsSent"), "ms");
    figures.stage("frame_assembly", journeys, &Journey::firstPacket, &Journey::lastPacket);
    figures.stage("receive_to_decoded", journeys, &Journey::firstPacket, &Journey::decoded);
    figures.print("decode_time", perFrame(false, "totalDecodeTime", "framesDecoded"), "ms");
    figures.stage("decoded_to_rendered", journeys, &Journey::decoded, &Journey::rendered);
    figures.stage("rendered_to_shown", journeys, &Journey::rendered, &Journey::shown);
    figures.stage("decoded_to_shown", journeys, &Journey::decoded, &Journey::shown);
    result.receivedFps = (decodedAfter - decodedBefore) / seconds;
    figures.print("received_fps", result.receivedFps, "fps");
    figures.print("shown_fps", (shownAfter - shownBefore) / seconds, "fps");
    figures.print("bitrate", delta(false, "bytesReceived") * 8 / seconds / 1e6, "Mbit/s", "%.2f");
    figures.print("bytes_per_second", delta(false, "bytesReceived") / seconds / 1e3, "kB/s", "%.0f");
    figures.print("target_bitrate", after.value(true, "targetBitrate") / 1e6, "Mbit/s", "%.2f");
    figures.print("sent_fps", delta(true, "framesEncoded") / seconds, "fps");
    figures.print("sent_width", after.value(true, "frameWidth"), "px", "%.0f");
    figures.print("key_frames", delta(true, "keyFramesEncoded"), "frames", "%.0f");
    figures.print("frames_dropped", delta(false, "framesDropped"), "frames", "%.0f");
    figures.text("quality_limitation", after.text(true, "qualityLimitationReason"));
    figures.text("encoder", after.text(true, "encoderImplementation"));
    figures.text("decoder", after.text(false, "decoderImplementation"));
    // Both peers, the capture, the renderer and the view: this whole process, less the scene's drawing.
    const double painterCpu = after.painterCpu - before.painterCpu;
    figures.print("cpu", (after.cpu - before.cpu - painterCpu) / seconds, "cores", "%.2f");
    if (!desktop.isEmpty()) {
        figures.print("compositor_cpu", (after.compositorCpu - before.compositorCpu) / seconds, "cores", "%.2f");
    }
    double sending = 0;
    std::map<QString, double> busiest;
    for (const auto& [name, total] : after.threads) {
        const auto earlier = before.threads.find(name);
        const double used = total - (earlier == before.threads.end() ? 0.0 : earlier->second);
        busiest[name] = used / seconds;
        if (sendingThread(name)) {
            sending += used;
        }
    }
    figures.print("sender_cpu", sending / seconds, "cores", "%.2f");
    for (const auto& [name, cores] : busiest) {
        if (cores >= 0.02) {
            std::fprintf(stderr, "%s thread %s: %.2f cores\n", qPrintable(prefix), qPrintable(name), cores);
        }
    }
    std::fflush(stdout);

    renderer.dispose();
    localTrack->impl().video()->RemoveSink(&captured);
    remoteTrack->impl().video()->RemoveSink(&decoded);
    stream->dispose();
    return result;
}

// Busy content under the still scene's mark, so the encoder has real work: four quadrants.
void paintQuadrants(ScenePainter& painter)
{
    painter.fill(QRect(0, 0, 960, 540), Qt::darkRed);
    painter.fill(QRect(960, 0, 960, 540), Qt::darkGreen);
    painter.fill(QRect(0, 540, 960, 540), Qt::darkBlue);
    painter.fill(QRect(960, 540, 960, 540), Qt::gray);
}

constexpr std::pair<const char*, const char*> kCodecs[] = {{"video/VP8", "vp8"}, {"video/H264", "h264"}};

// The scenes again on the Wayland desktop this process runs in, each beside its X figures.
int runOnWayland(const QStringList& codecs, const std::map<QString, SceneResult>& onX11)
{
    WaylandScreenPainter painter;
    if (!painter.open(kScreen)) {
        std::fprintf(stderr, "no fullscreen %dx%d window on the Wayland desktop\n", kScreen.width(), kScreen.height());
        return 1;
    }
    // The stream a desktop portal would hand over, without its dialog.
    test::MutterScreenCast cast;
    if (!cast.start(test::MutterScreenCast::CursorMode::hidden)) {
        std::fprintf(stderr, "no screen-cast stream: %s\n", qPrintable(cast.error()));
        return 1;
    }
    RtcScreenCastSource::use({.pipeWireFd = test::MutterScreenCast::connectPipeWire(),
                              .nodeId = cast.nodeId(),
                              .geometry = QRect(QPoint(0, 0), kScreen)});
    for (const auto& [mime, name] : kCodecs) {
        if (!codecs.isEmpty() && !codecs.contains(QLatin1String(name))) {
            continue;
        }
        paintQuadrants(painter);
        const SceneResult still = run(painter, QString::fromLatin1(mime), name, false, RtcConfiguration{}, QStringLiteral("wayland"));
        const SceneResult busy = run(painter, QString::fromLatin1(mime), name, true, RtcConfiguration{}, QStringLiteral("wayland"));
        const SceneResult stillX11 = onX11.at(QStringLiteral("%1_still").arg(QLatin1String(name)));
        const SceneResult busyX11 = onX11.at(QStringLiteral("%1_busy").arg(QLatin1String(name)));
        std::printf("webrtc_video_%s_wayland_still_latency_vs_x11: %.2f x\n", name,
                    stillX11.latencyP50 > 0 ? still.latencyP50 / stillX11.latencyP50 : -1.0);
        std::printf("webrtc_video_%s_wayland_busy_fps_vs_x11: %.2f x\n", name,
                    busyX11.receivedFps > 0 ? busy.receivedFps / busyX11.receivedFps : -1.0);
        std::fflush(stdout);
    }
    RtcScreenCastSource::clear();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool wayland = std::any_of(argv + 1, argv + argc, [](const char* arg) { return !std::strcmp(arg, "--wayland"); });
    // The Wayland scenes need a desktop of their own: the bench runs again inside a headless one.
    if (wayland && qEnvironmentVariableIsEmpty("ZEMBRA_WAYLAND_INNER")) {
        const QByteArray script = ZEMBRA_SOURCE_DIR "/tests/support/wayland/headless_gnome_session.sh";
        std::vector<char*> arguments{const_cast<char*>(script.constData())};
        arguments.insert(arguments.end(), argv, argv + argc);
        arguments.push_back(nullptr);
        execv(script.constData(), arguments.data());
        std::perror("webrtc_video_bench: the Wayland session");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    test::WebrtcXvfbDisplay display;
    if (!display.start(kScreen)) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    ScreenPainter painter;
    if (!painter.open(kScreen)) {
        std::fprintf(stderr, "cannot draw on the benchmark's display\n");
        return 1;
    }
    // --relay URL: both peers only through that TURN server (user and password "zembra"), so that
    // their packets cross a network between it and them.
    QStringList only = application.arguments().mid(1);
    only.removeAll(QStringLiteral("--wayland"));
    RtcConfiguration configuration;
    if (const qsizetype at = only.indexOf(QStringLiteral("--relay")); at >= 0) {
        configuration.iceServers = {{.urls = {only.value(at + 1)}, .username = QStringLiteral("zembra"), .credential = QStringLiteral("zembra")}};
        configuration.iceTransportPolicy = RtcIceTransportPolicy::relay;
        only.remove(at, std::min<qsizetype>(2, only.size() - at));
    }
    auto wanted = [&](const char* name) { return only.isEmpty() || only.contains(QLatin1String(name)); };
    std::printf("webrtc_video_reference_full_grab_1080p: %.2f ms\n", painter.fullGrabMs());
    std::map<QString, SceneResult> onX11;
    for (const auto& [mime, name] : kCodecs) {
        if (!wanted(name)) {
            continue;
        }
        paintQuadrants(painter);
        onX11[QStringLiteral("%1_still").arg(QLatin1String(name))] = run(painter, QString::fromLatin1(mime), name, false, configuration);
        onX11[QStringLiteral("%1_busy").arg(QLatin1String(name))] = run(painter, QString::fromLatin1(mime), name, true, configuration);
    }
    const int status = wayland ? runOnWayland(only, onX11) : 0;
    RtcFactory::shutdown();
    return status;
}
