#pragma once

// One live session for viewer tests: the local backend, a device and an operator signalling
// channel on it, a host-side peer and the viewer, with everything the viewer reports recorded.

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/manual_timers.h"
#include "tests/support/protocol_test_host.h"
#include "tests/support/run_task.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace zembra::test {

// Passes everything on to a real channel; can make the next description push fail once.
class FlakySignaling : public SignalingChannel {
public:
    explicit FlakySignaling(SignalingChannel& inner) : _inner(inner) {}

    QCoro::Task<void> sendDescription(QString type, QString sdp) override
    {
        ++descriptionsSent;
        if (std::exchange(failNextDescription, false)) {
            throw StateError(QStringLiteral("push refused"));
        }
        co_await _inner.sendDescription(std::move(type), std::move(sdp));
    }
    QCoro::Task<void> sendCandidate(Json candidate) override
    {
        candidatesSent << candidate;
        return _inner.sendCandidate(std::move(candidate));
    }
    EventSubscription onDescription(std::function<void(const QString&, const QString&)> listener,
                                    std::function<void()> onDone = {}) override
    {
        return _inner.onDescription(std::move(listener), std::move(onDone));
    }
    EventSubscription onCandidate(std::function<void(const Json&)> listener, std::function<void()> onDone = {}) override
    {
        return _inner.onCandidate(std::move(listener), std::move(onDone));
    }
    QCoro::Task<void> dispose() override { return _inner.dispose(); }

    bool failNextDescription = false;
    int descriptionsSent = 0;
    QList<Json> candidatesSent;

private:
    // Borrowed, so the wrapped channel must outlive this object. dispose() is passed on as well
    // and ends the wrapped channel, not just the wrapper.
    SignalingChannel& _inner;
};

// What the viewer reported through its callbacks.
struct ViewerRecord {
    // The lists grow in callback order and keep repeats, so a test can check a whole sequence of
    // states and not only the last one.
    QList<RemoteSessionState> states;
    QList<IceTransportRoute> routes;
    QList<RemoteFrame> frames;
    QList<RemoteFrame> reverseFrames;
    QList<std::shared_ptr<RtcMediaStream>> screenStreams;
    QList<std::shared_ptr<RtcMediaStream>> reverseLocalStreams;
    QList<std::vector<ScreenMonitor>> monitors;
    QList<bool> reverseSupported;
    QList<bool> macInput;
    QList<DesktopVideoQualityPreset> confirmedPresets;
    QList<DesktopVideoStats> stats;
    QList<QString> fallbacks;
    QList<Json> reverseInputs;
    QList<bool> fileChannelReady;
    QList<FileTransferProgress> fileProgress;
    QStringList logLines;

    bool hasLog(const QString& part) const
    {
        // Lines still queued in the diagnostics reach logLines only through the sink, so they are
        // flushed before the search.
        ZembraDiagnostics::flush();
        return std::any_of(logLines.begin(), logLines.end(), [&](const QString& line) { return line.contains(part); });
    }
};

class ViewerSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before anything is started: a fatal failure returns from SetUp at once, with the
        // backend, the channels and the viewer still null.
        for (const QString& url : configuredStunUrls()) {
            ASSERT_TRUE(url.contains(QStringLiteral("127.0.0.1")))
                << "tests send packets to 127.0.0.1 only: configure with -DZEMBRA_STUN_URLS= (scripts/build does)";
        }
        // Installed ahead of the backend and the channels so that lines logged during the rest of
        // the setup are recorded too.
        ZembraDiagnostics::setSinkForTesting(
            [this](const QByteArray& line) { record.logLines << QString::fromUtf8(line); });
        // backendConfig() is virtual and is called here rather than in a constructor, so the
        // override of a derived fixture takes effect.
        backend = BackendProcess::start(backendConfig());
        api = std::make_unique<ZembraCloudApi>(ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
        session = runTask(openLiveSession(*backend));
        deviceSignal = makeSignal(QStringLiteral("device"), session.hostToken);
        operatorSignal = makeSignal(QStringLiteral("operator"), session.operatorToken);
        viewerSignal = std::make_unique<FlakySignaling>(*operatorSignal);
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, and a test may never call
        // connect(), so both the viewer and the channels can be null here.
        if (viewer) {
            runTask(viewer->dispose());
        }
        renderer.dispose();
        host.reset();
        viewer.reset();
        if (deviceSignal) {
            // Disposed after the host and the viewer are gone, since both were given these
            // channels to signal through.
            runTask(deviceSignal->dispose());
            runTask(operatorSignal->dispose());
        }
        // The flush delivers the last lines into record. The sink is then cleared because it
        // captures this fixture, which is about to be destroyed.
        ZembraDiagnostics::flush();
        ZembraDiagnostics::setSinkForTesting({});
        // A failed case shows what both ends logged.
        if (HasFailure()) {
            for (const auto& line : record.logLines) {
                std::fprintf(stderr, "%s\n", qPrintable(line));
            }
        }
    }

    virtual BackendConfig backendConfig() { return BackendConfig::standard(); }

    std::unique_ptr<CloudSignalingChannel> makeSignal(const QString& role, const QString& token)
    {
        // Role and token have to belong together: the host token goes with "device", the operator
        // token with "operator". The session must be open already because its id is copied from
        // the member here.
        return std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = api.get(), .onError = {}, .role = role, .sessionId = session.sessionId, .token = token});
    }

    RemoteControlViewer::Options viewerOptions()
    {
        return RemoteControlViewer::Options{
            .signaling = viewerSignal.get(),
            .turnIceServersLoader = [this]() -> QCoro::Task<std::vector<Json>> {
                if (turnLoadFails) {
                    throw StateError(QStringLiteral("backend unavailable"));
                }
                std::vector<Json> servers = turnServers;
                co_return servers;
            },
            .onFrame = [this](const RemoteFrame& frame) { record.frames << frame; },
            .onReverseFrame = [this](const RemoteFrame& frame) { record.reverseFrames << frame; },
            .onState = [this](RemoteSessionState state) { record.states << state; },
            .onIceRoute = [this](IceTransportRoute route) { record.routes << route; },
            .onReverseInput = [this](const Json& event) { record.reverseInputs << event; },
            .onReverseScreenSupported = [this](bool supported) { record.reverseSupported << supported; },
            .onReverseLocalStream =
                [this](std::shared_ptr<RtcMediaStream> stream) { record.reverseLocalStreams << stream; },
            .onScreenStream =
                [this](std::shared_ptr<RtcMediaStream> stream) {
                    record.screenStreams << stream;
                    if (stream && !stream->videoTracks().isEmpty()) {
                        renderer.setSource(stream->videoTracks().first());
                    }
                },
            .onMonitors = [this](const std::vector<ScreenMonitor>& list) { record.monitors << list; },
            .onRemoteWallpaperControl = {},
            .onMacRemoteInput = [this](bool granted) { record.macInput << granted; },
            .onDesktopVideoQualityAvailable = {},
            .onDesktopVideoQualityConfirmed =
                [this](DesktopVideoQualityPreset preset) { record.confirmedPresets << preset; },
            .onDesktopVideoStats = [this](const DesktopVideoStats& stats) { record.stats << stats; },
            .onDesktopVideoFallback = [this](const QString& reason) { record.fallbacks << reason; },
            .onFileTransferProgress = [this](const FileTransferProgress& progress) { record.fileProgress << progress; },
            .onFileChannelReady = [this](bool ready) { record.fileChannelReady << ready; },
            .onIncomingFile = [this](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> {
                std::optional<QString> folder = incomingFolder;
                co_return folder;
            },
            .iceMode = IceTransportMode::automatic,
        };
    }

    ProtocolTestHost::Options hostOptions()
    {
        return ProtocolTestHost::Options{.signaling = deviceSignal.get()};
    }

    // Starts both ends and waits until the viewer is connected and "control" is open on the host.
    void connect(ProtocolTestHost::Options host_, RemoteControlViewer::Options viewer_)
    {
        // Both ends are built before either starts. The ASSERT lines below return from connect()
        // only, so a test that must stop on a failed connection has to check for a fatal failure
        // after the call.
        host = std::make_unique<ProtocolTestHost>(std::move(host_));
        viewer = std::make_unique<RemoteControlViewer>(std::move(viewer_));
        runTask(viewer->start());
        runTask(host->start());
        ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected && host->connected(); },
                              std::chrono::seconds(30)));
        // Being connected does not yet show that messages pass. This one has reached the host from
        // the viewer, and the monitor list awaited next has come to the viewer's callbacks. The
        // three waits together can take up to 50 s.
        ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType(QStringLiteral("DesktopVideoFallbackSupport")).isEmpty(); },
                              std::chrono::seconds(10)));
        ASSERT_TRUE(waitUntil([&] { return !record.monitors.isEmpty(); }, std::chrono::seconds(10)));
    }

    ViewerRecord record;
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<ZembraCloudApi> api;
    LiveSession session;
    std::unique_ptr<CloudSignalingChannel> deviceSignal;
    std::unique_ptr<CloudSignalingChannel> operatorSignal;
    std::unique_ptr<FlakySignaling> viewerSignal;
    std::vector<Json> turnServers;
    bool turnLoadFails = false;
    std::optional<QString> incomingFolder;
    RtcVideoRenderer renderer;
    std::unique_ptr<ProtocolTestHost> host;
    std::unique_ptr<RemoteControlViewer> viewer;
};

}  // namespace zembra::test
