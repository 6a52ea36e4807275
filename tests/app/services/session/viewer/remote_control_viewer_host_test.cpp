// The viewer against the real host session: the receiver's window answers the native channel,
// its input injector posts to the test's own X server, and both ends signal through the backend.

#include "tests/app/services/session/viewer_session_fixture.h"

#include "app/services/link/zembra_link_client.h"
#include "app/services/session/host/remote_control_host.h"
#include "platform/channel/native_method_channel.h"
#include "tests/app/services/session/runner_stand_in.h"
#include "tests/app/services/session/screen_motion_probe.h"
#include "tests/support/generated_file.h"
#include "tests/support/turn_server_process.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QTemporaryDir>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

class ViewerWithHostTest : public ViewerSessionTest {
protected:
    void SetUp() override
    {
        if (!display.start(kSize)) {
            GTEST_SKIP() << display.error().toStdString();
        }
        ViewerSessionTest::SetUp();
        runner = std::make_unique<RunnerStandIn>(display.name());
        nativeChannel = std::make_unique<NativeMethodChannel>(runner->messenger(), RunnerStandIn::channelName());
        display.fill(QRect(0, 0, 320, 240), Qt::red);
        display.fill(QRect(320, 0, 320, 240), Qt::green);
        display.fill(QRect(0, 240, 320, 240), Qt::blue);
        display.fill(QRect(320, 240, 320, 240), Qt::white);
    }

    void TearDown() override
    {
        if (realHost) {
            runTask(realHost->dispose());
        }
        ViewerSessionTest::TearDown();
        realHost.reset();
        nativeChannel.reset();
        runner.reset();
    }

    void connectToHost(IceTransportMode mode = IceTransportMode::automatic)
    {
        realHost = std::make_unique<RemoteControlHost>(RemoteControlHost::Options{
            .automaticMacRemoteInput = true,
            .linkClient = &linkClient,
            .onFileTransferProgress = [this](const FileTransferProgress& p) { hostProgress << p; },
            .onFileTransferRequested = [this] { ++hostFileRequests; },
            .onIncomingFile = [this](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> {
                std::optional<QString> folder = hostFolder.path();
                co_return folder;
            },
            .onState = [this](RemoteSessionState state) { hostStates << state; },
            .signaling = deviceSignal.get(),
            .turnIceServersLoader = [this]() -> QCoro::Task<std::optional<std::vector<Json>>> {
                std::optional<std::vector<Json>> servers = turnServers;
                co_return servers;
            },
            .useMacScreenCapture = true,
            .nativeChannel = nativeChannel.get(),
        });
        auto options = viewerOptions();
        options.iceMode = mode;
        viewer = std::make_unique<RemoteControlViewer>(std::move(options));
        runTask(viewer->start());
        runTask(realHost->start());
        ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 30s));
        ASSERT_TRUE(waitUntil([&] { return !record.monitors.isEmpty(); }, 15s));
    }

    static constexpr QSize kSize{640, 480};
    WebrtcXvfbDisplay display;
    std::unique_ptr<RunnerStandIn> runner;
    std::unique_ptr<NativeMethodChannel> nativeChannel;
    // No link service runs here: the macOS path captures and injects without it.
    ZembraLinkClient linkClient{1};
    QTemporaryDir hostFolder;
    std::unique_ptr<RemoteControlHost> realHost;
    QList<RemoteSessionState> hostStates;
    QList<FileTransferProgress> hostProgress;
    int hostFileRequests = 0;
};

TEST_F(ViewerWithHostTest, SessionShowsTheScreenCarriesInputRequestsAndFiles)
{
    connectToHost();
    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 20s));
    EXPECT_EQ(renderer.videoWidth(), kSize.width());
    EXPECT_EQ(renderer.videoHeight(), kSize.height());
    EXPECT_EQ(viewerSignal->descriptionsSent, 1);
    viewer->notifyDesktopVideoReady();

    // Input passes once the host reports its grant, and lands on the X server (on a window that
    // now covers the screen and reports what reaches it).
    ASSERT_TRUE(waitUntil([&] { return !record.macInput.isEmpty() && record.macInput.last(); }, 15s));
    ScreenMotionProbe probe(display.name(), kSize);
    ASSERT_TRUE(probe.ready());
    viewer->sendInput(viewer_message::mouseMove(0.25, 0.5));
    const auto motion = probe.nextMotion();
    ASSERT_TRUE(motion.has_value());
    EXPECT_NEAR(motion->x(), 160, 2);
    EXPECT_NEAR(motion->y(), 240, 2);

    // A Mac host offers no preset choice but confirms the one in force and reports its statistics.
    EXPECT_FALSE(runTask(viewer->setDesktopVideoQuality(DesktopVideoQualityPreset::high)));
    ASSERT_FALSE(record.confirmedPresets.isEmpty());
    EXPECT_EQ(record.confirmedPresets.last(), DesktopVideoQualityPreset::balanced);
    ASSERT_TRUE(waitUntil([&] { return !record.stats.isEmpty() && record.stats.last().frameWidth == kSize.width(); }, 15s));
    // This edition's host refuses the reverse direction and announces no monitors.
    EXPECT_FALSE(runTask(viewer->setReverseScreenActive(true)));
    WebrtcTestPattern own(QSize(160, 120), 5);
    EXPECT_THROW(runTask(viewer->startReverseMediaShare(std::make_shared<RtcMediaStream>(
                     QStringLiteral("operator"), QList<std::shared_ptr<RtcMediaStreamTrack>>{own.track()}))),
                 StateError);
    EXPECT_TRUE(own.track()->ended());
    EXPECT_FALSE(runTask(viewer->setReverseInputEnabled(true)));
    EXPECT_FALSE(runTask(viewer->setMonitor(1)));
    QList<RemotePowerShellResult> shells;
    auto shellSub = viewer->onPowerShellResult([&](const RemotePowerShellResult& result) { shells << result; });
    const auto shellId = viewer->runPowerShell(QStringLiteral("Get-Date"));
    ASSERT_TRUE(shellId.has_value());
    ASSERT_TRUE(waitUntil([&] { return !shells.isEmpty(); }, 10s));
    EXPECT_EQ(shells[0].requestId, *shellId);

    // Files both ways while the picture flows.
    const qint64 size = 1024 * 1024 + 3;
    runTask(viewer->sendFile(generatedFile(size, 64 * 1024), QStringLiteral("dati.bin"), size), 60s);
    EXPECT_EQ(fileDigest(hostFolder.filePath("dati.bin")), patternDigest(size));
    QTemporaryDir viewerFolder;
    incomingFolder = viewerFolder.path();
    EXPECT_TRUE(viewer->requestFileFromRemote());
    ASSERT_TRUE(waitUntil([&] { return hostFileRequests == 1; }, 10s));
    runTask(realHost->sendFileToRemote(generatedFile(size, 64 * 1024), QStringLiteral("risposta.bin"), size), 60s);
    EXPECT_EQ(fileDigest(viewerFolder.filePath("risposta.bin")), patternDigest(size));

    const quint64 rendered = renderer.framesRendered();
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > rendered + 3; }, 15s));
}

TEST_F(ViewerWithHostTest, IceModeChangeIsAnsweredByTheHostAndTheSessionStays)
{
    connectToHost();
    runTask(viewer->setIceTransportMode(IceTransportMode::stun));
    EXPECT_EQ(viewer->iceMode(), IceTransportMode::stun);
    ASSERT_TRUE(waitUntil([&] { return realHost->iceMode() == IceTransportMode::stun; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return record.hasLog(QStringLiteral("[reverse-master] remote answer applied")); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 15s));
    display.fill(QRect(320, 240, 320, 240), Qt::cyan);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::cyan); }, 15s));
}

TEST_F(ViewerWithHostTest, InterruptedRelayIsRecoveredAndThePictureResumes)
{
    TurnServerProcess turn;
    if (!turn.start()) {
        GTEST_SKIP() << turn.error().toStdString();
    }
    const auto server = turn.iceServer();
    turnServers = {Json{{"urls", Json::array({server.urls.first().toStdString()})},
                        {"username", server.username.toStdString()},
                        {"credential", server.credential.toStdString()}}};
    // The viewer takes relay candidates only, so every path runs through the coturn.
    connectToHost(IceTransportMode::turn);
    ASSERT_TRUE(waitUntil([&] { return viewer->route() == IceTransportRoute::turn; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame()); }, 20s));

    turn.pause(true);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::reconnecting; }, 40s));
    // The viewer's ICE restart went out (its first description was the answer).
    ASSERT_TRUE(waitUntil([&] { return viewerSignal->descriptionsSent > 1; }, 20s));
    turn.pause(false);
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 60s));
    display.fill(QRect(320, 240, 320, 240), Qt::yellow);
    EXPECT_TRUE(waitUntil([&] { return WebrtcTestPattern::matches(renderer.frame(), Qt::yellow); }, 20s));
}

}  // namespace
}  // namespace zembra::test
