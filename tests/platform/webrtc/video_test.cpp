/*
 * Sends a test pattern from one peer connection to another in the same process and checks what
 * arrives: codec, statistics, picture size, track changes, an ICE restart and shutdown. Each test
 * calls start(), which returns once the answerer's renderer shows the pattern and the control
 * channel is open. A test then changes something, mostly on the offerer, and watches the renderer
 * or polls with statsUntil(), which leaves the reports it accepted in `last`. Whatever has to hold
 * from the first frame, such as callbacks or a fit size, is set before start().
 */
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::runTask;
using test::waitUntil;
using test::WebrtcTestPattern;

// Splits the sender's codecs into those of `mimeType` and the others, each group in its old order,
// and puts the wanted ones first. The others stay in the list, so they can still be negotiated; a
// type that matches nothing gives the list unchanged.
QList<RtcCodecCapability> preferring(const QString& mimeType)
{
    QList<RtcCodecCapability> first;
    QList<RtcCodecCapability> rest;
    for (const auto& codec : RtcFactory::instance().senderCapabilities(RtcMediaKind::video)) {
        (codec.mimeType.compare(mimeType, Qt::CaseInsensitive) == 0 ? first : rest) << codec;
    }
    return first + rest;
}

class VideoTest : public ::testing::Test {
protected:
    // Returns void because the ASSERT_ macros leave the function with a plain return.
    void start(const QString& codec = QStringLiteral("video/VP8"))
    {
        sender = peers.offerer.pc->addTrack(pattern.track(), {"desktop"});
        // The preferences shape the offer, so they are set before connect() negotiates. The
        // transceiver is found through its sender's id.
        for (const auto& transceiver : peers.offerer.pc->transceivers()) {
            if (transceiver->sender()->id() == sender->id()) {
                transceiver->setCodecPreferences(preferring(codec));
            }
        }
        // Created before connect(), so the first offer already includes the data channel and no
        // second negotiation is needed.
        control = peers.offerer.pc->createDataChannel("control", {.protocol = "sctp"});
        peers.connect();
        ASSERT_TRUE(waitUntil([&] { return !peers.answerer.tracks.isEmpty(); }));
        renderer.setSource(peers.answerer.tracks.first().track);
        // The longer limit covers connecting, the first key frame and decoding, all of which come
        // before a matching picture.
        ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 15s));
        // Video can arrive before the channel opens on a loaded machine.
        ASSERT_TRUE(waitUntil([&] { return control->state() == RtcDataChannelState::open; }, 15s));
    }

    // Polls the sender's (or receiver's) statistics until `test` holds.
    template <typename Test>
    bool statsUntil(RtcPeerConnection& pc, Test test, std::chrono::milliseconds limit = 15s)
    {
        // Each round overwrites `last`, so after success it holds the very reports that passed
        // `test`. Look reports up again after another call: a pointer found in the earlier list no
        // longer holds.
        return waitUntil(
            [&] {
                last = runTask(pc.getStats());
                if (test(last)) {
                    return true;
                }
                // Leaves a quarter of a second between requests: at most about 60 within the
                // default 15 s.
                test::spin(250ms);
                return false;
            },
            limit);
    }

    // Gives -1 for a null report, a missing key or a value that is no number. Checks such as `>
    // 10` then simply fail, but an upper bound alone would accept the -1 and needs a lower bound
    // beside it.
    static double member(const RtcStatsReport* report, const char* key)
    {
        return report && report->values.contains(key) && report->values[key].is_number() ? report->values[key].get<double>()
                                                                                         : -1;
    }

    // Members are destroyed in reverse order: the renderer goes before the pattern and the peers
    // that feed it.
    test::WebrtcPeerPair peers;
    WebrtcTestPattern pattern{QSize(640, 360), 30};
    RtcVideoRenderer renderer;
    std::shared_ptr<RtcRtpSender> sender;
    std::shared_ptr<RtcDataChannel> control;
    QList<RtcStatsReport> last;
};

class CodecTest : public VideoTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CodecTest, PreferredCodecCarriesThePatternAtItsSize)
{
    const QString codec = QString::fromLatin1(GetParam());
    start(codec);
    EXPECT_EQ(renderer.videoWidth(), 640);
    EXPECT_EQ(renderer.videoHeight(), 360);
    // Waits for `codecId`, without which the lookup below has nothing to follow.
    ASSERT_TRUE(statsUntil(*peers.offerer.pc, [&](const QList<RtcStatsReport>& reports) {
        const auto* outbound = test::webrtcReport(reports, "outbound-rtp");
        return outbound && outbound->values.contains("codecId") && outbound->values.contains("framesPerSecond");
    }));
    const auto* outbound = test::webrtcReport(last, "outbound-rtp");
    const QString codecId = QString::fromStdString(outbound->values["codecId"].get<std::string>());
    QString mimeType;
    // The outbound report names its codec only by the id of another report, which holds the MIME
    // type. With no such report `mimeType` stays empty and the comparison fails.
    for (const auto& report : last) {
        if (report.id == codecId) {
            mimeType = QString::fromStdString(report.values.value("mimeType", std::string()));
        }
    }
    EXPECT_EQ(mimeType.toLower(), codec.toLower());
}

// Test names may not contain a slash, so the six characters of "video/" are cut: "video/H264"
// becomes "H264".
INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::Values("video/VP8", "video/H264"),
                         [](const auto& info) { return std::string(info.param).substr(6); });

// The receive buffer of each UDP socket this process holds, in the kernel's accounting.
QList<int> udpReceiveBuffers()
{
    QList<int> sizes;
    // The links in this directory point to names such as "socket:[123]" that exist nowhere on
    // disk. QDir::System is needed to have such dangling links listed.
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System)) {
        if (!entry.symLinkTarget().contains(QLatin1String("socket:"))) {
            continue;
        }
        const int fd = entry.fileName().toInt();
        int type = 0;
        int size = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM) {
            // getsockopt() writes the length it used back into `length`, so it is set again before
            // the second call.
            length = sizeof(size);
            if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) {
                sizes << size;
            }
        }
    }
    return sizes;
}

// A larger queue lets SCTP's window grow further before its first loss, and the data channel
// bundled with the video then carries a file at a fraction of its rate.
TEST_F(VideoTest, VideoLeavesTheSocketsWithTheSystemsReceiveBuffer)
{
    QFile defaultSize(QStringLiteral("/proc/sys/net/core/rmem_default"));
    ASSERT_TRUE(defaultSize.open(QIODevice::ReadOnly));
    // The file ends in a newline, which toInt() would not need but trimmed() removes. A socket
    // whose buffer was never set reports exactly this number on Linux.
    const int systemDefault = defaultSize.readAll().trimmed().toInt();
    start();
    const QList<int> sizes = udpReceiveBuffers();
    // Without a socket the loop below would check nothing and the test would pass.
    ASSERT_FALSE(sizes.isEmpty());
    for (const int size : sizes) {
        EXPECT_EQ(size, systemDefault);
    }
}

TEST_F(VideoTest, StatisticsHoldWhatTheSessionsRead)
{
    start();
    ASSERT_TRUE(statsUntil(*peers.offerer.pc, [](const QList<RtcStatsReport>& reports) {
        const auto* outbound = test::webrtcReport(reports, "outbound-rtp");
        return outbound && member(outbound, "framesEncoded") > 10 && outbound->values.contains("framesPerSecond") &&
               outbound->values.contains("encoderImplementation");
    }));
    const auto* outbound = test::webrtcReport(last, "outbound-rtp");
    EXPECT_EQ(member(outbound, "frameWidth"), 640);
    EXPECT_EQ(member(outbound, "frameHeight"), 360);
    EXPECT_GT(member(outbound, "bytesSent"), 0);
    EXPECT_TRUE(outbound->values.contains("qualityLimitationReason"));
    EXPECT_TRUE(outbound->values.contains("mediaType") || outbound->values.contains("kind"));
    EXPECT_GT(outbound->timestamp, 0);
    // "host" on both sides means the peers reached each other on their own addresses, with no STUN
    // or TURN server between them.
    const auto pair = test::webrtcSelectedPair(last);
    EXPECT_EQ(pair.localType, QStringLiteral("host"));
    EXPECT_EQ(pair.remoteType, QStringLiteral("host"));

    // From here `last` holds the answerer's reports instead of the offerer's.
    ASSERT_TRUE(statsUntil(*peers.answerer.pc, [](const QList<RtcStatsReport>& reports) {
        const auto* inbound = test::webrtcReport(reports, "inbound-rtp");
        return inbound && member(inbound, "framesDecoded") > 10;
    }));
    const auto* inbound = test::webrtcReport(last, "inbound-rtp");
    EXPECT_TRUE(inbound->values.contains("freezeCount"));
    EXPECT_EQ(member(inbound, "frameWidth"), 640);

    // The sender's own statistics are narrower than the connection's: they cover what it sends and
    // nothing received.
    const auto senderReports = runTask(sender->getStats());
    EXPECT_TRUE(test::webrtcReport(senderReports, "outbound-rtp"));
    EXPECT_FALSE(test::webrtcReport(senderReports, "inbound-rtp"));
}

TEST_F(VideoTest, SenderParametersChangeWhatTheStatisticsShow)
{
    start();
    auto parameters = sender->parameters();
    ASSERT_EQ(parameters.encodings.size(), 1);
    parameters.degradationPreference = RtcDegradationPreference::maintainResolution;
    parameters.encodings[0].minBitrateBps = 100'000;
    parameters.encodings[0].maxBitrateBps = 900'000;
    parameters.encodings[0].maxFramerate = 5;
    parameters.encodings[0].scaleResolutionDownBy = 2;
    parameters.encodings[0].priority = RtcPriority::high;
    parameters.encodings[0].networkPriority = RtcPriority::high;
    EXPECT_TRUE(runTask(sender->setParameters(parameters)));

    const auto applied = sender->parameters();
    EXPECT_EQ(applied.degradationPreference, RtcDegradationPreference::maintainResolution);
    EXPECT_EQ(applied.encodings[0].maxBitrateBps, 900'000);
    EXPECT_EQ(applied.encodings[0].minBitrateBps, 100'000);
    EXPECT_EQ(applied.encodings[0].maxFramerate, 5.0);
    EXPECT_EQ(applied.encodings[0].scaleResolutionDownBy, 2.0);
    EXPECT_EQ(applied.encodings[0].priority, RtcPriority::high);
    EXPECT_EQ(applied.encodings[0].networkPriority, RtcPriority::high);

    // Half of 640 is 320. The rate is measured, so up to 7 passes for a limit of 5, and `> 0`
    // rules out the -1 of a missing value.
    EXPECT_TRUE(statsUntil(*peers.offerer.pc, [](const QList<RtcStatsReport>& reports) {
        const auto* outbound = test::webrtcReport(reports, "outbound-rtp");
        return member(outbound, "frameWidth") == 320 && member(outbound, "framesPerSecond") > 0 &&
               member(outbound, "framesPerSecond") <= 7;
    }));
    EXPECT_TRUE(waitUntil([&] { return renderer.videoWidth() == 320; }));

    // A second change works too: every application starts from fresh parameters.
    parameters.encodings[0].scaleResolutionDownBy = 1;
    EXPECT_TRUE(runTask(sender->setParameters(parameters)));
    EXPECT_TRUE(waitUntil([&] { return renderer.videoWidth() == 640; }, 15s));

    // The number of encodings can't be changed afterwards: two where the sender has one are
    // refused with false, not an exception.
    auto wrongShape = sender->parameters();
    wrongShape.encodings.append(RtcRtpEncoding{});
    EXPECT_FALSE(runTask(sender->setParameters(wrongShape)));
}

TEST_F(VideoTest, RendererReportsSizeAndDropsStaleFrames)
{
    int firstFrames = 0;
    QList<QSize> sizes;
    int frames = 0;
    // Set before start(), so that the very first frame and size are counted.
    renderer.setCallbacks({.onFrame = [&](const QImage&) { ++frames; },
                           .onResize = [&](QSize size) { sizes << size; },
                           .onFirstFrame = [&] { ++firstFrames; }});
    start();
    // Setting the same track again must not report a first frame or a size a second time, as the
    // two counts below check.
    renderer.setSource(peers.answerer.tracks.first().track);
    ASSERT_TRUE(waitUntil([&] { return frames > 5; }));
    EXPECT_EQ(firstFrames, 1);
    EXPECT_EQ(sizes, QList{QSize(640, 360)});

    // A busy UI thread for a second: the ~30 frames decoded meanwhile are not queued up for it.
    const int before = frames;
    // Sleeping, unlike spin(), blocks this thread, so no frame can be delivered to it meanwhile.
    std::this_thread::sleep_for(1s);
    test::spin(60ms);
    // One waiting frame and about two new ones in 60 ms at 30 fps, with one to spare; a queue
    // would bring some 30.
    EXPECT_LE(frames - before, 4);
    EXPECT_TRUE(WebrtcTestPattern::matches(renderer.frame()));

    renderer.dispose();
    const int afterDispose = frames;
    test::spin(300ms);
    EXPECT_EQ(frames, afterDispose);
    EXPECT_EQ(renderer.source(), nullptr);
}

TEST_F(VideoTest, RendererScalesToTheFitSizeAndKeepsTheSourceSize)
{
    QList<QSize> sizes;
    renderer.setCallbacks({.onResize = [&](QSize size) { sizes << size; }});
    // Set before a source: it holds for the track attached later, and a larger fit never enlarges.
    renderer.setFitSize(QSize(1280, 1280));
    start();
    EXPECT_EQ(renderer.frame().size(), QSize(640, 360));

    struct Case {
        QSize fit;
        QSize picture;
    };
    // The picture keeps its shape, so the tighter side decides: for 200x90 the factors are 0.3125
    // and 0.25, and 640x360 becomes 160x90. An empty QSize lifts the limit.
    const QList<Case> cases = {
        {{320, 320}, {320, 180}},
        {{200, 90}, {160, 90}},
        {{}, {640, 360}},
    };
    for (const auto& entry : cases) {
        renderer.setFitSize(entry.fit);
        EXPECT_TRUE(waitUntil([&] { return renderer.frame().size() == entry.picture; })) << entry.fit.width();
        EXPECT_TRUE(WebrtcTestPattern::matches(renderer.frame()));
        EXPECT_EQ(renderer.videoWidth(), 640);
        EXPECT_EQ(renderer.videoHeight(), 360);
    }
    // Fitting changes only the picture handed out, so onResize has fired once, for the source's
    // size.
    EXPECT_EQ(sizes, QList{QSize(640, 360)});
}

TEST_F(VideoTest, RemovedTrackStopsTheVideoAfterRenegotiation)
{
    start();
    EXPECT_EQ(peers.offerer.pc->senders().size(), 1);
    EXPECT_EQ(peers.answerer.pc->receivers().size(), 1);
    peers.offerer.pc->removeTrack(sender);
    // The sender loses its track at once, before the renegotiation.
    EXPECT_TRUE(sender->trackId().isEmpty());
    runTask(peers.negotiate());
    // Lets frames already on their way arrive before counting. Running video would add about 21 in
    // the 700 ms after that; one late frame is allowed.
    test::spin(300ms);
    const quint64 frames = renderer.framesRendered();
    test::spin(700ms);
    EXPECT_LE(renderer.framesRendered(), frames + 1);
    EXPECT_THROW(peers.offerer.pc->removeTrack(nullptr), StateError);
}

TEST_F(VideoTest, ReplacedTrackReachesTheViewer)
{
    start();
    WebrtcTestPattern other(QSize(640, 360), 30, Qt::yellow);
    // There is no negotiate() here: the new track takes over the existing sender. Its colour tells
    // its frames from the old track's.
    runTask(sender->replaceTrack(other.track()));
    EXPECT_EQ(sender->trackId(), other.track()->id());
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 10s));
}

TEST_F(VideoTest, IceRestartKeepsChannelsAndVideo)
{
    start();
    const auto remoteControl = peers.answerer.remoteChannel("control");
    ASSERT_TRUE(remoteControl);
    QStringList received;
    remoteControl->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { received << message.text(); }});
    // Cuts out the text between the first "a=ice-ufrag:" and the end of its line. ICE signals a
    // restart by a new value here.
    const QString ufragBefore = peers.offerer.pc->localDescription()->sdp.section("a=ice-ufrag:", 1).section('\n', 0, 0);

    peers.offerer.pc->restartIce();
    runTask(peers.negotiate({.iceRestart = true}));
    const QString ufragAfter = peers.offerer.pc->localDescription()->sdp.section("a=ice-ufrag:", 1).section('\n', 0, 0);
    EXPECT_NE(ufragBefore, ufragAfter);

    // Counted after the renegotiation, so the 30 further frames, about a second of video, come
    // after the new description was applied.
    const quint64 framesBefore = renderer.framesRendered();
    control->sendText(QStringLiteral("dopo il riavvio"));
    EXPECT_TRUE(waitUntil([&] { return received == QStringList{"dopo il riavvio"}; }));
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > framesBefore + 30; }));
    EXPECT_TRUE(peers.offerer.connected());
    EXPECT_EQ(control->state(), RtcDataChannelState::open);
}

TEST_F(VideoTest, TeardownWithFlowingVideoAndOpenChannels)
{
    start();
    control->sendText(QStringLiteral("ultimo"));
    // Shuts down while video flows, a message has just been sent and the fixture still holds the
    // renderer, sender and channel.
    RtcFactory::shutdown();
    EXPECT_EQ(renderer.source(), nullptr);
    EXPECT_TRUE(peers.offerer.pc->disposed());
    // Gives late callbacks time to run against the disposed objects; the fixture then destroys its
    // members after the shutdown, which must also work.
    test::spin(300ms);
}

}  // namespace
}  // namespace zembra
