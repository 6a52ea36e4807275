#include "tests/app/services/session/viewer_session_fixture.h"

#include "app/services/session/protocol/jpeg_frame_chunks.h"
#include "app/services/session/transfer/peer_file_transfer_host.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "tests/support/generated_file.h"
#include "tests/support/turn_server_process.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QBuffer>
#include <QFileInfo>
#include <QTemporaryDir>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

HostCapabilities twoMonitors()
{
    return HostCapabilities{
        .monitors = {ScreenMonitor{.index = 0, .name = "Uno", .width = 640, .height = 480},
                     ScreenMonitor{.index = 1, .name = "Due", .width = 800, .height = 600, .left = 640}},
        .monitorIndex = 0,
    };
}

QByteArray jpegOf(QColor color, QSize size = QSize(64, 48))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Sends one JPEG file as chunk messages on `label`, in pieces of `chunkSize` characters.
void sendJpeg(ProtocolTestHost& host, const QString& label, const QString& frameId, const QByteArray& jpeg,
              int chunkSize = 500)
{
    for (const auto& chunk : jpegFrameChunksForFile(frameId, 64, 48, jpeg, chunkSize)) {
        host.sendOn(label, QString::fromUtf8(encodeJpegFrameChunk(chunk)));
    }
}

// ---- Connect and see -----------------------------------------------------------------------

class ViewerDesktopTest : public ViewerSessionTest {
protected:
    void SetUp() override
    {
        if (!display.start(kSize)) {
            GTEST_SKIP() << display.error().toStdString();
        }
        display.fill(QRect(0, 0, 320, 240), Qt::red);
        display.fill(QRect(320, 0, 320, 240), Qt::green);
        display.fill(QRect(0, 240, 320, 240), Qt::blue);
        display.fill(QRect(320, 240, 320, 240), Qt::white);
        ViewerSessionTest::SetUp();
        capture = runTask(RtcDisplayCapture::capture({}));
    }

    void TearDown() override
    {
        ViewerSessionTest::TearDown();
        if (capture) {
            capture->dispose();
        }
    }

    static constexpr QSize kSize{640, 480};
    WebrtcXvfbDisplay display;
    std::shared_ptr<RtcMediaStream> capture;
};

TEST_F(ViewerDesktopTest, AnswersTheOfferOnceAndShowsTheDrawnScreenAtItsSize)
{
    auto options = hostOptions();
    options.videoTrack = capture->videoTracks().first();
    connect(std::move(options), viewerOptions());

    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 20s));
    EXPECT_EQ(renderer.videoWidth(), kSize.width());
    EXPECT_EQ(renderer.videoHeight(), kSize.height());
    ASSERT_FALSE(record.screenStreams.isEmpty());
    EXPECT_EQ(record.screenStreams.last(), viewer->screenStream());
    EXPECT_EQ(record.states.first(), RemoteSessionState::connecting);
    EXPECT_EQ(record.states.last(), RemoteSessionState::connected);
    EXPECT_TRUE(record.hasLog(QStringLiteral("[reverse-master] peer created mode=automatic")));
    EXPECT_TRUE(record.hasLog(QStringLiteral("[reverse-master] remote data channel label=control")));
    EXPECT_EQ(viewerSignal->descriptionsSent, 1);

    // The same offer again is not answered; a new one (the host's ICE restart) is.
    runTask(deviceSignal->sendDescription(QStringLiteral("offer"), host->offersSent.first()));
    spin(2500ms);
    EXPECT_EQ(viewerSignal->descriptionsSent, 1);
    runTask(host->restartIce());
    ASSERT_TRUE(waitUntil([&] { return viewerSignal->descriptionsSent == 2; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return host->pc().signalingState() == RtcSignalingState::stable; }, 15s));

    // What is drawn later still arrives: the picture survived the renegotiation.
    display.fill(QRect(320, 240, 320, 240), Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 15s));
}

TEST_F(ViewerSessionTest, FailedAnswerPushLetsTheSameOfferBeAnsweredWhenSentAgain)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    host = std::make_unique<ProtocolTestHost>(std::move(options));
    viewer = std::make_unique<RemoteControlViewer>(viewerOptions());
    viewerSignal->failNextDescription = true;
    runTask(viewer->start());
    runTask(host->start());
    ASSERT_TRUE(waitUntil([&] { return record.hasLog(QStringLiteral("remote SDP handling failed: ")); }, 15s));
    EXPECT_EQ(viewerSignal->descriptionsSent, 1);
    EXPECT_TRUE(record.hasLog(QStringLiteral("Zembra viewer signaling error: Bad state: push refused")));

    runTask(deviceSignal->sendDescription(QStringLiteral("offer"), host->offersSent.first()));
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected && host->connected(); }, 30s));
    EXPECT_EQ(viewerSignal->descriptionsSent, 2);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 15s));
}

TEST_F(ViewerSessionTest, CandidatesBeforeTheOfferAreAppliedAfterIt)
{
    auto options = hostOptions();
    options.candidatesBeforeOffer = true;
    // The host never learns the viewer's candidates, so only the viewer's checks towards the
    // host's early candidates can connect.
    options.ignoreRemoteCandidates = true;
    connect(std::move(options), viewerOptions());
    EXPECT_FALSE(record.hasLog(QStringLiteral("Remote ICE failed")));
}

TEST_F(ViewerSessionTest, HostOfferDuringTheViewersOwnOfferRollsItBackAndIsAnswered)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 15s));

    // The viewer's restart offer stays unanswered: it waits in have-local-offer.
    host->ignoreRemoteOffers = true;
    const int answers = viewerSignal->descriptionsSent;
    runTask(viewer->setIceTransportMode(IceTransportMode::stun));
    ASSERT_TRUE(waitUntil([&] { return host->remoteOffers == 1; }, 15s));
    EXPECT_EQ(viewerSignal->descriptionsSent, answers + 1);

    // A renegotiation cannot start then.
    WebrtcTestPattern own(QSize(160, 120), 5);
    host->sendControl(host_message::hostCapabilities(HostCapabilities{.reverseScreen = true}));
    ASSERT_TRUE(waitUntil([&] { return !record.reverseSupported.isEmpty() && record.reverseSupported.last(); }));
    try {
        runTask(viewer->startReverseMediaShare(std::make_shared<RtcMediaStream>(
            QStringLiteral("operator"), QList<std::shared_ptr<RtcMediaStreamTrack>>{own.track()})));
        ADD_FAILURE() << "renegotiated";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Peer WebRTC non pronto per rinegoziare il video."));
    }
    EXPECT_EQ(record.reverseLocalStreams.last(), nullptr);
    EXPECT_TRUE(own.track()->ended());

    // The host's own offer rolls the viewer's back and is answered.
    host->ignoreRemoteOffers = false;
    runTask(host->restartIce());
    ASSERT_TRUE(waitUntil([&] { return viewerSignal->descriptionsSent == answers + 2; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return host->pc().signalingState() == RtcSignalingState::stable; }, 15s));
    pattern.setAccent(Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 15s));
}

// The host is cut off from signalling while the viewer's recovery sends two restart offers, the
// second rolling the first back; back online, the host answers both in turn. The first answer,
// applied to the second offer, leaves the two ends with different ICE credentials: the late
// second answer makes the viewer restart once more, and the picture keeps coming.
TEST_F(ViewerSessionTest, AnswersToRestartOffersQueuedAtTheHostEndInOneMoreRestart)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 15s));

    host->holdRemoteOffers = true;
    const int sent = viewerSignal->descriptionsSent;
    const int answers = host->answersSent;
    runTask(viewer->setIceTransportMode(IceTransportMode::stun));
    runTask(viewer->setIceTransportMode(IceTransportMode::automatic));
    ASSERT_TRUE(waitUntil([&] { return viewerSignal->descriptionsSent == sent + 2; }, 15s));
    host->releaseHeldOffers();
    ASSERT_TRUE(waitUntil([&] { return host->answersSent == answers + 3; }, 20s)) << "no restart after the late answer";
    EXPECT_TRUE(record.hasLog(QStringLiteral("[reconnect-viewer] late answer ignored, restarting ICE")));
    ASSERT_TRUE(waitUntil([&] { return host->pc().signalingState() == RtcSignalingState::stable; }, 15s));
    pattern.setAccent(Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 15s));
    EXPECT_EQ(viewer->state(), RemoteSessionState::connected);
}

// ---- Requests ------------------------------------------------------------------------------

class ViewerRequestTest : public ViewerSessionTest {
protected:
    void connectWith(HostCapabilities capabilities)
    {
        auto options = hostOptions();
        options.capabilities = std::move(capabilities);
        options.reply = [this](const Json& message) -> std::optional<Json> {
            const QString type = json::text(message, "type");
            if (held.contains(type)) {
                heldMessages << message;
                return std::nullopt;
            }
            if (const auto found = scripted.find(type); found != scripted.end()) {
                return found->second(message);
            }
            return host->answerRequest(message);
        };
        auto viewerOptions_ = viewerOptions();
        viewerOptions_.timers = timers.source();
        viewerOptions_.nowMicros = [] { return std::int64_t(1700000000000000); };
        connect(std::move(options), std::move(viewerOptions_));
    }

    // Starts `task` and lets it run until it has sent its message.
    template <typename T>
    std::shared_ptr<std::optional<T>> begin(QCoro::Task<T> task, const QString& type, int count = 1)
    {
        auto result = std::make_shared<std::optional<T>>();
        [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
            out->emplace(co_await std::move(inner));
        }(std::move(task), result);
        EXPECT_TRUE(waitUntil([&] { return heldMessages.size() >= count || host->receivedOfType(type).size() >= count; }));
        return result;
    }

    QString lastId(const QString& type) const { return json::text(host->receivedOfType(type).last(), "requestId"); }

    ManualTimers timers;
    QStringList held;
    QList<Json> heldMessages;
    std::map<QString, std::function<std::optional<Json>(const Json&)>> scripted;
};

TEST_F(ViewerRequestTest, MonitorRequestsMatchIdsTimeOutAndKeepLateIndexes)
{
    connectWith(twoMonitors());
    struct Step {
        const char* name;
        int index;
        bool expected;
        int sentAfter;
    };
    const std::vector<Step> steps = {
        {"switch", 1, true, 1},
        {"already current: no message", 1, true, 1},
        {"unknown monitor: no message", 5, false, 1},
        {"back", 0, true, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(runTask(viewer->setMonitor(step.index)), step.expected);
        EXPECT_EQ(host->receivedOfType("SetMonitor").size(), step.sentAfter);
        EXPECT_EQ(viewer->currentMonitorIndex(), step.expected ? step.index : viewer->currentMonitorIndex());
    }
    EXPECT_EQ(json::text(host->receivedOfType("SetMonitor")[0], "requestId"), "1700000000000000-0");
    EXPECT_EQ(json::text(host->receivedOfType("SetMonitor")[1], "requestId"), "1700000000000000-1");

    // No answer within 8 s: false; the late success still moves the current index.
    held << "SetMonitor";
    auto pending = begin(viewer->setMonitor(1), "SetMonitor", 1);
    timers.advanceTo(timers.now + 7999ms);
    EXPECT_FALSE(pending->has_value());
    timers.advanceTo(timers.now + 1ms);
    ASSERT_TRUE(waitUntil([&] { return pending->has_value(); }));
    EXPECT_FALSE(**pending);
    EXPECT_EQ(viewer->currentMonitorIndex(), 0);
    host->sendControl(host_message::monitorChangeResult(json::text(heldMessages.last(), "requestId"), true, 1));
    ASSERT_TRUE(waitUntil([&] { return viewer->currentMonitorIndex() == 1; }));
}

TEST_F(ViewerRequestTest, QualityRequestsConfirmThroughAnswersAndStatistics)
{
    connectWith(HostCapabilities{.desktopVideoQuality = true, .desktopVideoQualityPreset = DesktopVideoQualityPreset::balanced});
    ASSERT_TRUE(waitUntil([&] { return !record.confirmedPresets.isEmpty(); }));
    EXPECT_EQ(record.confirmedPresets.last(), DesktopVideoQualityPreset::balanced);

    EXPECT_TRUE(runTask(viewer->setDesktopVideoQuality(DesktopVideoQualityPreset::high)));
    EXPECT_EQ(record.confirmedPresets.last(), DesktopVideoQualityPreset::high);
    EXPECT_EQ(lastId("SetDesktopVideoQuality"), "1700000000000000-0");
    EXPECT_EQ(json::text(host->receivedOfType("SetDesktopVideoQuality").last(), "quality"), "high");

    struct Case {
        const char* name;
        std::function<std::optional<Json>(const Json&)> answer;
        bool expected;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"refused with an error",
         [](const Json& m) {
             return host_message::desktopVideoQualityResult(json::text(m, "requestId"), false,
                                                            DesktopVideoQualityPreset::economy, QStringLiteral("busy"));
         },
         false, "[desktop-video] quality change rejected: busy"},
        {"another preset confirmed",
         [](const Json& m) {
             return host_message::desktopVideoQualityResult(json::text(m, "requestId"), true,
                                                            DesktopVideoQualityPreset::maximum);
         },
         false, "[desktop-video] quality change rejected: profile not confirmed"},
        {"statistics name the preset first",
         [](const Json&) {
             return host_message::desktopVideoStats(
                 {.quality = DesktopVideoQualityPreset::economy, .maxDimension = 1280, .bitrateKbps = 900,
                  .frameRate = 12, .frameWidth = 1280, .frameHeight = 720, .codec = "VP8", .encoderImplementation = "libvpx"});
         },
         true, nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        scripted["SetDesktopVideoQuality"] = testCase.answer;
        EXPECT_EQ(runTask(viewer->setDesktopVideoQuality(DesktopVideoQualityPreset::economy)), testCase.expected);
        if (testCase.log) {
            EXPECT_TRUE(record.hasLog(QString::fromUtf8(testCase.log)));
        }
    }
    EXPECT_EQ(record.confirmedPresets.last(), DesktopVideoQualityPreset::economy);
    ASSERT_FALSE(record.stats.isEmpty());
    EXPECT_EQ(record.stats.last().bitrateKbps, 900);
    EXPECT_EQ(record.stats.last().frameWidth, 1280);
    EXPECT_EQ(record.stats.last().codec, QStringLiteral("VP8"));
    EXPECT_EQ(lastId("SetDesktopVideoQuality"), "1700000000000000-3");

    // No answer in 15 s: false with its log line.
    held << "SetDesktopVideoQuality";
    auto pending = begin(viewer->setDesktopVideoQuality(DesktopVideoQualityPreset::maximum), "", 1);
    timers.advanceTo(timers.now + 15000ms);
    ASSERT_TRUE(waitUntil([&] { return pending->has_value(); }));
    EXPECT_FALSE(**pending);
    EXPECT_TRUE(record.hasLog(QStringLiteral("[desktop-video] quality change timed out preset=maximum")));
    // Its late answer confirms nothing.
    const int confirmed = record.confirmedPresets.size();
    host->sendControl(host_message::desktopVideoQualityResult(json::text(heldMessages.last(), "requestId"), true,
                                                              DesktopVideoQualityPreset::maximum));
    spin(300ms);
    EXPECT_EQ(record.confirmedPresets.size(), confirmed);
}

TEST_F(ViewerRequestTest, QualityRequestWithoutPresetsSendsNothing)
{
    connectWith(HostCapabilities{.desktopVideoQuality = false});
    EXPECT_FALSE(runTask(viewer->setDesktopVideoQuality(DesktopVideoQualityPreset::high)));
    EXPECT_TRUE(host->receivedOfType("SetDesktopVideoQuality").isEmpty());
}

TEST_F(ViewerRequestTest, IceModeChangeRefusedOrUnansweredRollsBack)
{
    connectWith({});
    struct Case {
        const char* name;
        std::function<std::optional<Json>(const Json&)> answer;
        QString error;
    };
    const std::vector<Case> cases = {
        {"refused with its text",
         [](const Json& m) {
             return host_message::iceTransportModeResult(json::text(m, "requestId"), false, QStringLiteral("No."));
         },
         "Bad state: No."},
        {"refused without text",
         [](const Json& m) { return host_message::iceTransportModeResult(json::text(m, "requestId"), false, std::nullopt); },
         "Bad state: Cambio ICE rifiutato."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        scripted["SetIceTransportMode"] = testCase.answer;
        try {
            runTask(viewer->setIceTransportMode(IceTransportMode::stun));
            ADD_FAILURE() << "no failure";
        } catch (const ZembraError& error) {
            EXPECT_EQ(error.text(), testCase.error);
        }
        EXPECT_EQ(viewer->iceMode(), IceTransportMode::automatic);
    }
    // The same mode: nothing is asked.
    const int asked = host->receivedOfType("SetIceTransportMode").size();
    runTask(viewer->setIceTransportMode(IceTransportMode::automatic));
    EXPECT_EQ(host->receivedOfType("SetIceTransportMode").size(), asked);
    EXPECT_EQ(lastId("SetIceTransportMode"), "1700000000000000-1");

    // No answer in 8 s: the time-out is passed on; a second change meanwhile is refused.
    held << "SetIceTransportMode";
    auto failure = std::make_shared<std::optional<QString>>();
    [](RemoteControlViewer* target, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
        try {
            co_await target->setIceTransportMode(IceTransportMode::stun);
            out->emplace();
        } catch (const TimeoutError& error) {
            out->emplace(QStringLiteral("timeout"));
        } catch (const std::exception& error) {
            out->emplace(errorText(error));
        }
    }(viewer.get(), failure);
    ASSERT_TRUE(waitUntil([&] { return heldMessages.size() == 1; }));
    try {
        runTask(viewer->setIceTransportMode(IceTransportMode::turn));
        ADD_FAILURE() << "second change accepted";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Un cambio ICE è già in corso."));
    }
    timers.advanceTo(timers.now + 8000ms);
    ASSERT_TRUE(waitUntil([&] { return failure->has_value(); }));
    EXPECT_EQ(**failure, QStringLiteral("timeout"));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::automatic);
}

TEST_F(ViewerRequestTest, IceModeChangeReachesBothPeersAndRestartsIce)
{
    connectWith({});
    const int offersBefore = host->remoteOffers;
    runTask(viewer->setIceTransportMode(IceTransportMode::stun));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::stun);
    EXPECT_EQ(json::text(host->receivedOfType("SetIceTransportMode").last(), "mode"), "stun");
    ASSERT_TRUE(waitUntil([&] { return host->remoteOffers == offersBefore + 1; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return record.hasLog(QStringLiteral("[reverse-master] remote answer applied")); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 15s));
}

TEST_F(ViewerRequestTest, ReverseRequestsGateInputAndStayBlockedWhenUnconfirmed)
{
    connectWith(HostCapabilities{.reverseScreen = true});
    ASSERT_TRUE(waitUntil([&] { return !record.reverseSupported.isEmpty() && record.reverseSupported.last(); }));

    EXPECT_TRUE(runTask(viewer->setReverseInputEnabled(true)));
    EXPECT_TRUE(record.hasLog(QStringLiteral("input permission ACK enabled=true success=true")));
    EXPECT_EQ(lastId("SetReverseInputEnabled"), "1700000000000000-0");

    EXPECT_TRUE(runTask(viewer->setReverseScreenActive(true)));
    EXPECT_TRUE(viewer->reverseScreenActive());
    EXPECT_FALSE(viewer->normalInputAllowed());
    EXPECT_TRUE(record.hasLog(QStringLiteral("screen mode ACK requested=true actual=true success=true")));
    // Already active: answered at once.
    EXPECT_TRUE(runTask(viewer->setReverseScreenActive(true)));
    EXPECT_EQ(host->receivedOfType("SetReverseScreenActive").size(), 1);

    // Pointer and key input are dropped while reverse; other messages pass.
    viewer->sendInput(viewer_message::mouseMove(0.5, 0.5));
    viewer->minimizeHostWindow();
    ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType("MinimizeHostWindow").isEmpty(); }));
    EXPECT_TRUE(host->receivedOfType("MouseMove").isEmpty());
    EXPECT_TRUE(record.hasLog(QStringLiteral("normal input blocked type=MouseMove active=true transitioning=false")));
    // The monitor cannot change while reverse.
    EXPECT_FALSE(runTask(viewer->setMonitor(0)));

    // Unanswered back to normal: false, input stays blocked until a later answer.
    held << "SetReverseScreenActive";
    auto pending = begin(viewer->setReverseScreenActive(false), "", 1);
    timers.advanceTo(timers.now + 8000ms);
    ASSERT_TRUE(waitUntil([&] { return pending->has_value(); }));
    EXPECT_FALSE(**pending);
    EXPECT_TRUE(record.hasLog(QStringLiteral("screen mode ACK timed out active=false")));
    EXPECT_FALSE(viewer->normalInputAllowed());
    held.clear();
    EXPECT_TRUE(runTask(viewer->setReverseScreenActive(false)));
    EXPECT_TRUE(viewer->normalInputAllowed());
    EXPECT_EQ(lastId("SetReverseScreenActive"), "1700000000000000-2");
    viewer->sendInput(viewer_message::mouseMove(0.25, 0.75));
    EXPECT_TRUE(waitUntil([&] { return !host->receivedOfType("MouseMove").isEmpty(); }));

    // Reverse input unanswered in 4 s: false with its log line.
    held << "SetReverseInputEnabled";
    auto input = begin(viewer->setReverseInputEnabled(false), "", 2);
    timers.advanceTo(timers.now + 4000ms);
    ASSERT_TRUE(waitUntil([&] { return input->has_value(); }));
    EXPECT_FALSE(**input);
    EXPECT_TRUE(record.hasLog(QStringLiteral("input permission ACK timed out enabled=false")));
}

TEST_F(ViewerRequestTest, ReverseScreenRefusedByAHostWithoutIt)
{
    connectWith(HostCapabilities{.reverseScreen = false});
    EXPECT_FALSE(runTask(viewer->setReverseScreenActive(true)));
    EXPECT_TRUE(host->receivedOfType("SetReverseScreenActive").isEmpty());
    EXPECT_TRUE(viewer->normalInputAllowed());

    WebrtcTestPattern pattern(QSize(320, 240), 10);
    auto stream = std::make_shared<RtcMediaStream>(QStringLiteral("operator-screen"),
                                                   QList<std::shared_ptr<RtcMediaStreamTrack>>{pattern.track()});
    try {
        runTask(viewer->startReverseMediaShare(stream));
        ADD_FAILURE() << "reverse share accepted";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Il QS remoto non supporta la condivisione video."));
    }
    EXPECT_TRUE(pattern.track()->ended());
    EXPECT_TRUE(record.hasLog(QStringLiteral("attach browser media disposed=false peer=true supported=false connection=connected")));
}

TEST_F(ViewerRequestTest, CommandsAndLaunchesShareOneCounterAndPublishEveryResult)
{
    connectWith({});
    QList<RemotePowerShellResult> shells;
    QList<RemoteElevatedExecutableResult> launches;
    auto shellSub = viewer->onPowerShellResult([&](const RemotePowerShellResult& result) { shells << result; });
    auto launchSub =
        viewer->onElevatedExecutableResult([&](const RemoteElevatedExecutableResult& result) { launches << result; });
    scripted["LaunchElevatedExecutable"] = [](const Json& m) {
        return host_message::elevatedExecutableResult(json::text(m, "requestId"), std::nullopt, std::nullopt,
                                                      QStringLiteral("Non disponibile."));
    };

    EXPECT_FALSE(viewer->runPowerShell(QStringLiteral("   \t")).has_value());
    EXPECT_FALSE(viewer->launchElevatedExecutable(QStringLiteral("  "), {}).has_value());
    const auto shellId = viewer->runPowerShell(QStringLiteral("  Get-Date  "));
    const auto launchId = viewer->launchElevatedExecutable(QStringLiteral("C:\\x.exe"), {QStringLiteral("/s")});
    ASSERT_TRUE(shellId && launchId);
    EXPECT_EQ(*shellId, "1700000000000000-0");
    EXPECT_EQ(*launchId, "1700000000000000-1");
    ASSERT_TRUE(waitUntil([&] { return shells.size() == 1 && launches.size() == 1; }));
    EXPECT_EQ(shells[0].requestId, *shellId);
    EXPECT_EQ(shells[0].standardOutput, QStringLiteral("  Get-Date  "));
    EXPECT_EQ(launches[0].requestId, *launchId);
    EXPECT_EQ(launches[0].error, QStringLiteral("Non disponibile."));
    EXPECT_EQ(host->receivedOfType("LaunchElevatedExecutable")[0]["args"], Json::array({"/s"}));

    // A result of an id never asked is published too; the listener filters.
    host->sendControl(host_message::powerShellResult(QStringLiteral("other"), 1, {}, {}, true));
    ASSERT_TRUE(waitUntil([&] { return shells.size() == 2; }));
    EXPECT_TRUE(shells[1].timedOut);

    EXPECT_TRUE(viewer->requestFileFromRemote());
    viewer->setRemoteWallpaperVisible(false);
    ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType("SetDesktopWallpaperVisible").isEmpty(); }));
    EXPECT_EQ(host->receivedOfType("RequestFileTransfer").size(), 1);

    bool closed = false;
    auto doneSub = viewer->onPowerShellResult([](const RemotePowerShellResult&) {}, [&] { closed = true; });
    runTask(viewer->dispose());
    EXPECT_TRUE(closed);
}

TEST_F(ViewerRequestTest, DisposeCompletesEveryPendingRequestAndIsIdempotent)
{
    connectWith(twoMonitors());
    held << "SetMonitor" << "SetIceTransportMode";
    auto monitor = begin(viewer->setMonitor(1), "", 1);
    auto failure = std::make_shared<std::optional<QString>>();
    [](RemoteControlViewer* target, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
        try {
            co_await target->setIceTransportMode(IceTransportMode::stun);
            out->emplace(QStringLiteral("success"));
        } catch (const std::exception& error) {
            out->emplace(errorText(error));
        }
    }(viewer.get(), failure);
    ASSERT_TRUE(waitUntil([&] { return heldMessages.size() == 2; }));

    runTask(viewer->dispose());
    ASSERT_TRUE(waitUntil([&] { return monitor->has_value() && failure->has_value(); }));
    EXPECT_FALSE(**monitor);
    EXPECT_EQ(**failure, QStringLiteral("Bad state: Sessione chiusa."));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::automatic);
    EXPECT_EQ(record.states.last(), RemoteSessionState::closed);
    EXPECT_EQ(record.screenStreams.last(), nullptr);
    EXPECT_EQ(record.fileChannelReady.last(), false);

    const int states = record.states.size();
    runTask(viewer->dispose());
    EXPECT_EQ(record.states.size(), states);
    // Nothing goes out after dispose, and no timer can reach the freed connection.
    const qsizetype received = host->received.size();
    const qsizetype held_ = heldMessages.size();
    const qsizetype logged = record.logLines.size();
    EXPECT_EQ(timers.pending(), 0) << "a timer outlived dispose";
    viewer->sendInput(viewer_message::releaseMacInput());
    EXPECT_FALSE(runTask(viewer->setMonitor(1)));
    timers.advanceTo(timers.now + 20000ms);
    spin(200ms);
    EXPECT_EQ(host->received.size(), received);
    EXPECT_EQ(heldMessages.size(), held_);
    EXPECT_EQ(record.states.size(), states);
    ZembraDiagnostics::flush();
    // The host's own channel may still hear a held pull's late candidate; only the viewer's lines count.
    QStringList viewerLines = record.logLines.mid(logged);
    viewerLines.removeIf([](const QString& line) { return line.contains(QStringLiteral("role=device")); });
    EXPECT_EQ(viewerLines, QStringList()) << viewerLines.join('\n').toStdString();
}

// ---- Input gate ----------------------------------------------------------------------------

TEST_F(ViewerSessionTest, MacHostWithoutInputGrantDropsPointerAndKeysButNotTheRelease)
{
    auto options = hostOptions();
    options.capabilities = HostCapabilities{.remoteInput = false, .macRemoteInput = true};
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return !record.macInput.isEmpty(); }));
    EXPECT_FALSE(record.macInput.last());

    struct Case {
        Json message;
        bool passes;
    };
    const std::vector<Case> cases = {
        {viewer_message::mouseMove(0.1, 0.2), false},      {viewer_message::mouseDown(0, 0.1, 0.2), false},
        {viewer_message::mouseUp(0, 0.1, 0.2), false},     {viewer_message::mouseWheel(3, 0.1, 0.2), false},
        {viewer_message::keyDown(QStringLiteral("a")), false}, {viewer_message::keyUp(QStringLiteral("a")), false},
        {viewer_message::textInput(QStringLiteral("è")), false}, {viewer_message::releaseMacInput(), true},
    };
    for (const auto& testCase : cases) {
        viewer->sendInput(testCase.message);
    }
    ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType("ReleaseMacInput").isEmpty(); }));
    spin(300ms);
    for (const auto& testCase : cases) {
        const QString type = json::text(testCase.message, "type");
        SCOPED_TRACE(type.toStdString());
        EXPECT_EQ(host->receivedOfType(type).isEmpty(), !testCase.passes);
        EXPECT_EQ(record.hasLog(QStringLiteral("normal input blocked type=%1 active=false transitioning=false").arg(type)),
                  !testCase.passes);
    }
    // The grant arrives: input passes.
    host->sendControl(host_message::hostCapabilities(HostCapabilities{.remoteInput = true, .macRemoteInput = true}));
    ASSERT_TRUE(waitUntil([&] { return record.macInput.last(); }));
    viewer->sendInput(viewer_message::keyDown(QStringLiteral("b")));
    EXPECT_TRUE(waitUntil([&] { return !host->receivedOfType("KeyDown").isEmpty(); }));
}

// ---- JPEG frames and the relay fallback ---------------------------------------------------

TEST_F(ViewerSessionTest, JpegFramesFollowTheRouteAndTheHostsFallback)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::direct; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return viewer->screenStream() != nullptr; }, 10s));

    sendJpeg(*host, "frames", "1", jpegOf(Qt::red));
    ASSERT_TRUE(waitUntil([&] { return record.frames.size() == 1; }));
    EXPECT_EQ(record.frames[0].width, 64);
    EXPECT_EQ(record.frames[0].height, 48);
    const QImage decoded = RemoteFrameDecoder::decodeNow(record.frames[0].bytes);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_TRUE(webrtcColorNear(decoded.pixelColor(32, 24), Qt::red));

    // On a direct route without fallback a relay frame is dropped.
    sendJpeg(*host, "relay_frames", "relay-1", jpegOf(Qt::green));
    sendJpeg(*host, "frames", "2", jpegOf(Qt::blue));
    ASSERT_TRUE(waitUntil([&] { return record.frames.size() == 2; }));
    EXPECT_TRUE(webrtcColorNear(RemoteFrameDecoder::decodeNow(record.frames[1].bytes).pixelColor(32, 24), Qt::blue));

    // The host falls back to JPEG: the stream is withdrawn and relay frames replace "frames".
    host->sendControl(Json{{"type", "DesktopVideoFallback"}});
    ASSERT_TRUE(waitUntil([&] { return record.fallbacks.size() == 1; }));
    EXPECT_EQ(record.fallbacks[0], QStringLiteral("Video TURN non stabile."));
    EXPECT_EQ(record.screenStreams.last(), nullptr);
    EXPECT_TRUE(record.hasLog(QStringLiteral("[desktop-video] remote JPEG recovery: Video TURN non stabile.")));
    sendJpeg(*host, "relay_frames", "relay-2", jpegOf(Qt::green));
    ASSERT_TRUE(waitUntil([&] { return record.frames.size() == 3; }));
    EXPECT_TRUE(webrtcColorNear(RemoteFrameDecoder::decodeNow(record.frames[2].bytes).pixelColor(32, 24), Qt::green));
    sendJpeg(*host, "frames", "3", jpegOf(Qt::red));
    spin(500ms);
    EXPECT_EQ(record.frames.size(), 3);

    // Restored: the video stream comes back and "frames" counts again.
    host->sendControl(host_message::desktopVideoRestored());
    ASSERT_TRUE(waitUntil([&] { return record.screenStreams.last() == viewer->screenStream(); }));
    sendJpeg(*host, "frames", "4", jpegOf(Qt::blue));
    EXPECT_TRUE(waitUntil([&] { return record.frames.size() == 4; }));
}

TEST(RemoteFrameDecoderTest, DecodesOffTheLoopAndKeepsOnlyTheNewestWaitingFrame)
{
    QList<QColor> colors;
    RemoteFrameDecoder decoder([&](const QImage& image, const RemoteFrame&) { colors << image.pixelColor(32, 24); });
    for (const QColor color : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::white)}) {
        decoder.decode({.bytes = jpegOf(color), .width = 64, .height = 48});
    }
    decoder.decode({.bytes = "not a jpeg", .width = 1, .height = 1});
    decoder.decode({.bytes = jpegOf(Qt::yellow), .width = 64, .height = 48});
    ASSERT_TRUE(waitUntil([&] { return !colors.isEmpty() && webrtcColorNear(colors.last(), Qt::yellow); }));
    spin(200ms);
    // The first one decodes at once; of the rest only the newest waited behind it.
    ASSERT_EQ(colors.size(), 2);
    EXPECT_TRUE(webrtcColorNear(colors.first(), Qt::red));
}

// ---- Files ---------------------------------------------------------------------------------

TEST_F(ViewerSessionTest, FilesTravelBothWaysWhileVideoFlows)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    QTemporaryDir hostFolder;
    QTemporaryDir viewerFolder;
    incomingFolder = viewerFolder.path();
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    // What the part-file list holds while a file comes in: all a killed console leaves to go by.
    QTemporaryDir ledgerFolder;
    const QString ledgerPath = ledgerFolder.filePath(QStringLiteral("part-files.json"));
    PeerFilePartLedger partFiles(ledgerPath);
    QStringList listedWhileReceiving;
    auto viewer_ = viewerOptions();
    viewer_.partFiles = &partFiles;
    viewer_.onFileTransferProgress = [&, record = viewer_.onFileTransferProgress](const FileTransferProgress& progress) {
        record(progress);
        if (progress.name == QStringLiteral("log.txt") && progress.phase == FileTransferPhase::transferring
            && listedWhileReceiving.isEmpty()) {
            QFile list(ledgerPath);
            if (list.open(QIODevice::ReadOnly)) {
                for (const Json& part : json::parse(list.readAll())) {
                    listedWhileReceiving << QString::fromStdString(part.get<std::string>());
                }
            }
        }
    };
    connect(std::move(options), std::move(viewer_));
    ASSERT_TRUE(waitUntil([&] { return !record.fileChannelReady.isEmpty() && record.fileChannelReady.last(); }));

    // The host's two endpoints, as its session holds them.
    QList<FileTransferProgress> hostProgress;
    PeerFileTransferHost hostReceiver(
        *host->channel(kFileTransferChannel),
        [&](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> { co_return hostFolder.path(); },
        [&](const FileTransferProgress& progress) { hostProgress << progress; });
    PeerFileTransferSender hostSender(*host->channel(kFileTransferReturnChannel), {});

    const qint64 size = 3 * 1024 * 1024 + 17;
    runTask(viewer->sendFile(generatedFile(size, 64 * 1024), QStringLiteral("rapporto.bin"), size), 60s);
    EXPECT_EQ(fileDigest(hostFolder.filePath("rapporto.bin")), patternDigest(size));
    ASSERT_FALSE(record.fileProgress.isEmpty());
    EXPECT_EQ(record.fileProgress.last().phase, FileTransferPhase::completed);

    EXPECT_TRUE(viewer->requestFileFromRemote());
    runTask(hostSender.sendFile(generatedFile(size, 64 * 1024), QStringLiteral("log.txt"), size), 60s);
    EXPECT_EQ(fileDigest(viewerFolder.filePath("log.txt")), patternDigest(size));
    EXPECT_TRUE(std::any_of(record.fileProgress.begin(), record.fileProgress.end(), [](const FileTransferProgress& p) {
        return p.name == QStringLiteral("log.txt") && p.phase == FileTransferPhase::completed;
    }));
    ASSERT_EQ(listedWhileReceiving.size(), 1);
    EXPECT_EQ(QFileInfo(listedWhileReceiving.first()).absolutePath(), QFileInfo(viewerFolder.path()).absoluteFilePath());
    EXPECT_TRUE(listedWhileReceiving.first().endsWith(QStringLiteral(".zembra-part")));
    EXPECT_FALSE(QFile::exists(listedWhileReceiving.first()));
    QFile list(ledgerPath);
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(json::parse(list.readAll()), Json::array()) << "a finished file leaves the list";

    // The picture kept coming meanwhile.
    const quint64 rendered = renderer.framesRendered();
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > rendered + 5; }, 10s));
    runTask(hostReceiver.dispose());
    hostSender.dispose();
}

TEST_F(ViewerSessionTest, SendFileWithoutTheChannelFails)
{
    viewer = std::make_unique<RemoteControlViewer>(viewerOptions());
    try {
        runTask(viewer->sendFile(generatedFile(10, 10), QStringLiteral("x"), 10));
        ADD_FAILURE() << "sent";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Canale di trasferimento non disponibile."));
    }
    EXPECT_FALSE(viewer->requestFileFromRemote());
}

TEST_F(ViewerSessionTest, AFrameShownBeforeControlOpensIsReportedOnceItOpens)
{
    host = std::make_unique<ProtocolTestHost>(hostOptions());
    viewer = std::make_unique<RemoteControlViewer>(viewerOptions());
    viewer->notifyDesktopVideoReady();
    runTask(viewer->start());
    runTask(host->start());
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected && host->connected(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return host->receivedOfType(QStringLiteral("DesktopVideoReady")).size() == 1; }, 10s));
}

// ---- Reverse screen share ------------------------------------------------------------------

TEST_F(ViewerDesktopTest, ReverseShareReachesAHostThatTakesItAndStops)
{
    auto options = hostOptions();
    options.capabilities = HostCapabilities{.reverseScreen = true};
    options.reverseFramesChannel = true;
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return !record.reverseSupported.isEmpty() && record.reverseSupported.last(); }));

    // The operator's own screen as a track, renegotiated by the viewer.
    ASSERT_TRUE(runTask(viewer->setReverseScreenActive(true)));
    runTask(viewer->startReverseMediaShare(capture));
    EXPECT_EQ(record.reverseLocalStreams.last(), capture);
    ASSERT_TRUE(waitUntil([&] { return !host->tracks.isEmpty(); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return host->remoteOffers >= 1; }));
    RtcVideoRenderer hostView;
    hostView.setSource(host->tracks.last().track);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(hostView.frame()); }, 20s));
    EXPECT_TRUE(record.hasLog(QStringLiteral("[reverse-master] renegotiation offer sent")));

    // Stop: back to normal mode, track removed, renegotiated again.
    const int offers = host->remoteOffers;
    runTask(viewer->stopReverseScreenShare());
    EXPECT_FALSE(viewer->reverseScreenActive());
    EXPECT_TRUE(viewer->normalInputAllowed());
    EXPECT_EQ(record.reverseLocalStreams.last(), nullptr);
    EXPECT_TRUE(capture->tracks().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return host->remoteOffers == offers + 1; }, 15s));
    hostView.dispose();
    capture.reset();

    // JPEG frames of the operator's screen on the host's "reverse_frames".
    ASSERT_TRUE(waitUntil([&] { return viewer->controlChannelStateForDebug() == "open"; }));
    const QByteArray jpeg = jpegOf(Qt::magenta);
    const QString base64 = QString::fromLatin1(jpeg.toBase64());
    CapturedFrameChunks chunks{.frameId = "op-1", .width = 64, .height = 48,
                               .chunks = {base64.left(700), base64.mid(700)}};
    ASSERT_TRUE(waitUntil([&] { return host->channel(kReverseFramesChannel)->state() == RtcDataChannelState::open; }));
    runTask(viewer->sendReverseFrame(chunks));
    ASSERT_TRUE(waitUntil([&] { return host->reverseFrameMessages.size() == 2; }));
    RemoteFrameAssembler assembler;
    std::optional<RemoteFrame> frame;
    for (const auto& text : host->reverseFrameMessages) {
        frame = assembler.add({.binary = false, .data = text.toUtf8()});
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->bytes, jpeg);
    EXPECT_TRUE(record.hasLog(QStringLiteral("sending JPEG frame count=1 size=64x48 chunks=2")));

    // Frames the host sends there reach the reverse callback.
    sendJpeg(*host, kReverseFramesChannel, "back-1", jpegOf(Qt::cyan));
    EXPECT_TRUE(waitUntil([&] { return record.reverseFrames.size() == 1; }));
}

TEST(ReverseSender, RefusedRemovalIsReportedInItalian)
{
    WebrtcTestPattern pattern{QSize(64, 48), 5};
    WebrtcPeerPair pair;
    const auto sender = pair.offerer.pc->addTrack(pattern.track(), {QStringLiteral("reverse")});
    // The connection refuses to change once closed.
    pair.offerer.pc->close();
    const std::exception_ptr failure = removeReverseSender(*pair.offerer.pc, sender);
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorText(failure).toStdString(), "Bad state: Impossibile rimuovere la traccia video inversa.");

    WebrtcPeerPair open;
    EXPECT_EQ(removeReverseSender(*open.offerer.pc, open.offerer.pc->addTrack(pattern.track())), nullptr);
}

TEST_F(ViewerSessionTest, ReverseFrameWithoutTheChannelLogsOnceUntilAFrameGoesOut)
{
    connect(hostOptions(), viewerOptions());
    CapturedFrameChunks chunks{.frameId = "op-1", .width = 64, .height = 48, .chunks = {"AAAA"}};
    runTask(viewer->sendReverseFrame(chunks));
    runTask(viewer->sendReverseFrame(chunks));
    ZembraDiagnostics::flush();
    EXPECT_EQ(std::count_if(record.logLines.begin(), record.logLines.end(), [](const QString& line) {
                  return line.contains("JPEG send blocked channel=missing buffered=-1 chunks=1");
              }),
              1);
}

// ---- Relay, recovery and codecs -----------------------------------------------------------

class ViewerRelayTest : public ViewerSessionTest {
protected:
    void SetUp() override
    {
        if (!turn.start()) {
            GTEST_SKIP() << turn.error().toStdString();
        }
        ViewerSessionTest::SetUp();
        const auto server = turn.iceServer();
        turnServers = {Json{{"urls", Json::array({server.urls.first().toStdString()})},
                            {"username", server.username.toStdString()},
                            {"credential", server.credential.toStdString()}}};
        relay = RtcConfiguration{.iceServers = {server}, .iceTransportPolicy = RtcIceTransportPolicy::relay};
    }

    // A session whose only path runs through the coturn.
    void connectThroughRelay(RemoteControlViewer::Options options)
    {
        auto host_ = hostOptions();
        host_.configuration = relay;
        host_.relayConfiguration = relay;
        host_.videoTrack = pattern.track();
        options.iceMode = IceTransportMode::turn;
        connect(std::move(host_), std::move(options));
        ASSERT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::turn; }, 15s));
        ASSERT_TRUE(waitUntil([&] { return renderer.framesRendered() > 3; }, 15s));
    }

    TurnServerProcess turn;
    RtcConfiguration relay;
    WebrtcTestPattern pattern{QSize(320, 240), 15};
};

TEST_F(ViewerRelayTest, RelaySwitchMovesTheRouteThroughTheTurnServer)
{
    auto host_ = hostOptions();
    host_.relayConfiguration = relay;
    host_.videoTrack = pattern.track();
    connect(std::move(host_), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::direct; }, 10s));

    runTask(viewer->setIceTransportMode(IceTransportMode::turn));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::turn);
    ASSERT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::turn; }, 20s));
    EXPECT_TRUE(record.routes.contains(IceTransportRoute::direct));
    const quint64 rendered = renderer.framesRendered();
    pattern.setAccent(Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > rendered + 5 &&
                                       WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 15s));
}

TEST_F(ViewerRelayTest, LeavingRelayKeepsTheTurnServersWhenTheirReloadFails)
{
    connectThroughRelay(viewerOptions());
    ASSERT_EQ(viewer->turnServers(), turnServers);
    turnLoadFails = true;

    runTask(viewer->setIceTransportMode(IceTransportMode::automatic));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::automatic);
    // "automatic" still offers the relay beside the direct path after the restart.
    EXPECT_EQ(viewer->turnServers(), turnServers);
}

TEST_F(ViewerRelayTest, TurnModeWithoutServersFailsAtStart)
{
    turnServers.clear();
    auto options = viewerOptions();
    options.iceMode = IceTransportMode::turn;
    viewer = std::make_unique<RemoteControlViewer>(std::move(options));
    try {
        runTask(viewer->start());
        ADD_FAILURE() << "started";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Il backend non ha restituito server TURN."));
    }
}

TEST_F(ViewerRelayTest, InterruptedRelayIsRecoveredByTheViewersIceRestart)
{
    connectThroughRelay(viewerOptions());
    const int offers = host->remoteOffers;
    turn.pause(true);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::reconnecting; }, 40s));
    EXPECT_EQ(viewer->route(), IceTransportRoute::checking);
    ASSERT_TRUE(waitUntil([&] { return host->remoteOffers > offers; }, 20s));
    turn.pause(false);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 60s));
    EXPECT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::turn; }, 15s));
    const quint64 rendered = renderer.framesRendered();
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > rendered + 5; }, 20s));
}

TEST_F(ViewerRelayTest, RecoveryGivesUpAfterItsDeadline)
{
    ManualTimers timers;
    auto options = viewerOptions();
    options.timers = timers.source();
    connectThroughRelay(std::move(options));
    turn.pause(true);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::reconnecting; }, 40s));
    timers.advanceTo(timers.now + 119s);
    EXPECT_EQ(viewer->state(), RemoteSessionState::reconnecting);
    timers.advanceTo(timers.now + 1s);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::failed; }));
    EXPECT_TRUE(record.hasLog(QStringLiteral("[reconnect-viewer] Recovery timed out after 120s")));
}

TEST_F(ViewerSessionTest, HostCodecSwitchKeepsThePicture)
{
    WebrtcTestPattern pattern(QSize(320, 240), 15);
    auto options = hostOptions();
    options.videoTrack = pattern.track();
    connect(std::move(options), viewerOptions());
    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 15s));

    const auto codecs = RtcFactory::instance().senderCapabilities(RtcMediaKind::video);
    for (const char* mime : {"video/H264", "video/VP8"}) {
        SCOPED_TRACE(mime);
        QList<RtcCodecCapability> preferred;
        for (const auto& codec : codecs) {
            if (codec.mimeType.compare(QLatin1String(mime), Qt::CaseInsensitive) == 0) {
                preferred << codec;
            }
        }
        ASSERT_FALSE(preferred.isEmpty());
        for (const auto& transceiver : host->pc().transceivers()) {
            if (transceiver->kind() == RtcMediaKind::video) {
                transceiver->setCodecPreferences(preferred);
            }
        }
        const int answers = viewerSignal->descriptionsSent;
        runTask(host->renegotiate());
        ASSERT_TRUE(waitUntil([&] { return viewerSignal->descriptionsSent == answers + 1; }, 15s));
        ASSERT_TRUE(waitUntil([&] { return host->outboundCodec().compare(QLatin1String(mime), Qt::CaseInsensitive) == 0; },
                              15s));
        const QColor accent = QString::fromLatin1(mime).contains("264") ? QColor(Qt::yellow) : QColor(Qt::cyan);
        pattern.setAccent(accent);
        EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), accent); }, 15s));
    }
}

}  // namespace
}  // namespace zembra::test
