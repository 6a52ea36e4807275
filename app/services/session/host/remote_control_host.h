#pragma once

#include "app/services/desktop/desktop_wallpaper.h"
#include "app/services/link/zembra_link_client.h"
#include "app/services/session/host/desktop_video.h"
#include "app/services/session/host/desktop_video_sampler.h"
#include "app/services/session/protocol/desktop_video_trace.h"
#include "app/services/session/protocol/jpeg_frame_chunks.h"
#include "app/services/session/protocol/peer_connection_recovery.h"
#include "app/services/session/transfer/peer_file_transfer_host.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "app/services/session/protocol/remote_control_ice.h"
#include "app/services/session/protocol/remote_control_protocol.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/signaling/signaling_channel.h"
#include "platform/async/async.h"
#include "platform/async/completer.h"
#include "platform/channel/native_method_channel.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra {

// The receiver's end of one remote-control session: shares the screen, answers the viewer's
// offers and control requests, forwards its input to the native program, reports state and video
// statistics, and waits up to 120 s for a broken connection to come back. One per session.
class RemoteControlHost {
public:
    using TurnIceServersLoader = std::function<QCoro::Task<std::optional<std::vector<Json>>>()>;

    struct Options {
        bool allowElevatedLaunch = false;
        bool allowRemotePowerShell = false;
        // Grant input by itself ("enableAutomaticRemoteInput") instead of on the person's request.
        bool automaticMacRemoteInput = false;
        // Borrowed; outlives the host.
        ZembraLinkClient* linkClient = nullptr;
        FileTransferProgressCallback onFileTransferProgress = {};
        std::function<void()> onFileTransferRequested = {};
        // Yields the folder for an offered file, or none to refuse it.
        PeerFileTransferHost::IncomingFileCallback onIncomingFile = {};
        // Lists the part files of incoming files while they exist; borrowed, optional.
        PeerFilePartLedger* partFiles = nullptr;
        std::function<void(bool granted)> onMacRemoteInputChanged = {};
        std::function<void(const std::optional<RemoteFrame>& frame)> onReverseFrame = {};
        std::function<void(bool allowed)> onReverseInputPermission = {};
        std::function<void(std::shared_ptr<RtcMediaStream> stream)> onReverseMediaStream = {};
        std::function<void(RemoteSessionState state)> onState = {};
        std::function<void(const HostStats& stats)> onStats = {};
        // The session's signalling (a CloudSignalingChannel in the receiver); borrowed.
        SignalingChannel* signaling = nullptr;
        TurnIceServersLoader turnIceServersLoader = {};
        // The macOS path: the WebRTC display capture and input through the native program.
        bool useMacScreenCapture = false;

        // What the receiver does not name. The native program's channel: the engine's
        // "zembra/macos_receiver" when null. Borrowed.
        NativeMethodChannel* nativeChannel = nullptr;
        // Minimises the receiver's window ("MinimizeHostWindow"); nothing when empty.
        std::function<QCoro::Task<void>()> minimizeWindow = {};
        // One-shot timers for the recovery deadline and the codec change's time-out.
        RecoveryTimerSource timers = qtRecoveryTimerSource();
    };

    // A codec change is given up when the statistics do not show the new codec this long after the offer.
    static constexpr std::chrono::milliseconds kCodecChangeTimeout = std::chrono::seconds(15);
    // The route is read from the selected candidate pair every 2 s: cheap, and prompt enough for a
    // route change after an ICE restart.
    static constexpr std::chrono::milliseconds kRoutePollInterval = std::chrono::seconds(2);
    // One statistics sample a second: enough to see a stalled or overloaded encoder within seconds.
    static constexpr std::chrono::milliseconds kStatsInterval = std::chrono::seconds(1);
    // A new track gets JPEG previews this long while the viewer has not reported its first picture.
    static constexpr std::chrono::milliseconds kPreviewWindow = std::chrono::seconds(5);
    static constexpr std::chrono::milliseconds kPreviewInterval = std::chrono::milliseconds(700);
    static constexpr qsizetype kMaxPowerShellCommandLength = 32000;
    static constexpr qsizetype kMaxElevatedArguments = 64;
    static constexpr qsizetype kMaxElevatedArgumentsLength = 32000;

    explicit RemoteControlHost(Options options);
    ~RemoteControlHost();
    RemoteControlHost(const RemoteControlHost&) = delete;
    RemoteControlHost& operator=(const RemoteControlHost&) = delete;

    // Captures the screen, builds the peer connection and its channels and sends the first offer.
    // Fails with the start's error texts; what was made before the failure goes with dispose().
    QCoro::Task<void> start();
    // Idempotent teardown; a second call returns at once. Callers wait for a running start() first.
    QCoro::Task<void> dispose();
    QCoro::Task<void> prepareForWindowsRestart();

    bool canEnableMacRemoteInput() const;
    QCoro::Task<bool> enableMacRemoteInput();
    QCoro::Task<void> disableMacRemoteInput();
    QCoro::Task<void> tryAutomaticMacRemoteInput();
    // When the receiver's window regains focus: revoke and grant again.
    QCoro::Task<void> refreshAutomaticMacRemoteInput();

    // Sends a file to the viewer on "file_transfer_return".
    QCoro::Task<void> sendFileToRemote(PeerFileByteStream bytes, QString name, qint64 sizeBytes);
    // The reverse direction is refused in this edition: always false, nothing is queued.
    bool sendReverseInput(const Json& event);
    void sendReverseScreenStopped();

    RemoteSessionState state() const { return _state; }
    IceTransportRoute route() const { return _route; }
    IceTransportMode iceMode() const { return _iceMode; }
    DesktopVideoQualityPreset currentPreset() const { return _currentPreset; }
    DesktopVideoCodec currentCodec() const { return _currentCodec; }
    bool macRemoteInputGranted() const { return _macInputGranted; }
    bool disposed() const { return _disposed; }
    // The session's TURN servers as last loaded (credentials included: never log them).
    const std::vector<Json>& turnServers() const { return _turnServers; }
    // The last statistics sample of the screen track that was reported.
    const std::optional<DesktopVideoSample>& lastVideoSample() const { return _latestSample; }
    // Remote candidates waiting for a remote description to be applied.
    std::size_t pendingRemoteCandidateCount() const { return _pendingRemoteCandidates.size(); }

private:
    struct PendingDesktopCodecChange {
        // Tells a late time-out of an earlier change from the one pending now.
        std::uint64_t id = 0;
        QString requestId;
        DesktopVideoCodec codec;
        bool offerAnswered = false;
        std::unique_ptr<RecoveryTimer> timeout;
    };

    // The text a reply or log carries for a failure: the system's own texts without "Bad state: ".
    static QString _failureText(std::exception_ptr error);

    // Lifecycle and signalling (remote_control_host.cpp).
    QCoro::Task<void> _startMacCapture();
    QCoro::Task<void> _startLinkCapture();
    void _createDataChannels();
    QCoro::Task<void> _sendInitialOffer();
    // Creates an offer or answer, adjusts it, sets it as the local description and reads it back.
    QCoro::Task<std::optional<QString>> _makeLocalDescription(QString type);
    void _onConnectionState(RtcPeerConnectionState state);
    void _setState(RemoteSessionState state);
    void _onControlChannelState(RtcDataChannelState state);
    void _listenSignaling();
    void _enqueueSignaling(std::function<QCoro::Task<void>()> job);
    QCoro::Task<void> _handleRemoteCandidate(IceCandidateFields candidate);
    QCoro::Task<void> _handleRemoteDescription(QString type, QString sdp);
    QCoro::Task<void> _applyRemoteDescription(RtcSessionDescription description);
    QCoro::Task<void> _applyPendingRemoteCandidates();
    QCoro::Task<void> _startConnectedSession();
    void _startHostIceRoutePolling();
    void _stopIceRoutePolling();
    QCoro::Task<void> _refreshHostIceRoute();
    QCoro::Task<void> _refreshTurnIceServers(bool required);
    QCoro::Task<void> _closePeer();
    RecoveryTimerSource _recoveryTimers();
    PeerConnectionRecovery& _recoveryObject();
    QCoro::Task<void> _setDesktopWallpaperSuppressed(bool suppressed);
    QCoro::Task<void> _restoreDesktopWallpaper();

    // Control messages and requests (remote_control_host_control.cpp).
    void _onControlMessage(const RtcDataChannelMessage& message);
    QCoro::Task<void> _handleControlMessage(ViewerControlMessage message, Json raw);
    bool _sendControlMessage(const Json& message);
    void _sendHostCapabilities();
    QCoro::Task<void> _applyRemoteIceTransportMode(SetIceTransportModeMessage request);
    QCoro::Task<bool> _switchMonitor(int index);
    QCoro::Task<void> _runRemotePowerShell(PowerShellCommandMessage request);
    QCoro::Task<void> _launchElevatedExecutable(LaunchElevatedExecutableMessage request);
    bool _setReverseScreenActive(bool active);
    QCoro::Task<void> _forwardLinkInput(RemoteInputMessage input, QString type);
    // The link-service event for an input message; nullptr for one it has no event for.
    static std::unique_ptr<InputEvent> _decodeInput(const RemoteInputMessage& input);

    // Mac remote input (remote_control_host_input.cpp).
    QCoro::Task<void> _forwardMacInput(Json raw);
    NativeMethodChannel& _native();
    // One call on the native program's channel; arguments named here, outside any co_await operand.
    QCoro::Task<Json> _callNative(const char* method, Json arguments);
    QCoro::Task<Json> _callNative(const char* method);

    // Outgoing video (remote_control_host_video.cpp).
    void _preferMacScreenCodec();
    QCoro::Task<bool> _configureDesktopVideoSender(std::shared_ptr<RtcRtpSender> sender,
                                                   DesktopVideoQualityPreset preset);
    IceTransportRoute _budgetRoute() const;
    RtcSessionDescription _desktopVideoDescription(RtcSessionDescription description) const;
    void _startDesktopVideoStatsPolling();
    void _stopDesktopVideoStatsPolling();
    QCoro::Task<void> _publishDesktopVideoStats();
    QCoro::Task<void> _samplePublished(std::vector<Json> reports);
    QCoro::Task<void> _setDesktopVideoLoadReduced(bool reduced);
    QCoro::Task<void> _beginDesktopCodecChange(QString requestId, DesktopVideoCodec codec);
    QCoro::Task<void> _failDesktopCodecChange(QString text);
    QCoro::Task<void> _timeOutDesktopCodecChange();
    void _sendDesktopCodecResult(bool success, const std::optional<QString>& error = std::nullopt);
    void _setDesktopCodecPreferences(DesktopVideoCodec codec);
    std::shared_ptr<RtcRtpTransceiver> _videoTransceiver() const;
    std::shared_ptr<RtcRtpSender> _findVideoSender() const;
    QCoro::Task<void> _refreshVideoSender();
    QCoro::Task<void> _applyDesktopVideoQuality(SetDesktopVideoQualityMessage request);
    QCoro::Task<void> _onRouteChanged(bool changed);
    void _startFrameLoop();
    void _stopFrameLoop();
    QCoro::Task<void> _pumpFrame();
    void _publishJpegTransportStats();
    QCoro::Task<void> _activateRelayVideoFallback(QString reason);
    QCoro::Task<void> _activateDesktopVideoFallback(QString reason);
    QCoro::Task<void> _stopDesktopVideoTrack();
    QCoro::Task<bool> _restoreDesktopVideoTrack();
    QCoro::Task<void> _replaceDesktopVideoTrack(int index);
    QCoro::Task<std::shared_ptr<RtcMediaStream>> _captureDesktopVideo(int index);
    RtcScreenSource _desktopSourceForMonitor(int index);
    std::optional<ScreenMonitor> _currentMonitor() const;
    void _openPreviewWindow();
    void _report(const HostStats& stats);

    bool _connectedAndAlive() const { return !_disposed && _state == RemoteSessionState::connected; }
    bool _controlOpen() const;

    Options _options;
    std::unique_ptr<DesktopWallpaperController> _wallpaper;
    std::unique_ptr<ZembraLinkClient> _elevatedLinkClient;
    std::unique_ptr<NativeMethodChannel> _ownNativeChannel;

    const bool _reverseFeatureEnabled = false;
    bool _keepWallpaperRestored = false;
    std::optional<std::int64_t> _mainDisplayId;
    bool _macInputGranted = false;
    bool _macInputRequestPending = false;
    int _macInputGeneration = 0;

    std::unique_ptr<RtcPeerConnection> _peer;
    std::shared_ptr<RtcDataChannel> _framesChannel;
    std::shared_ptr<RtcDataChannel> _relayFramesChannel;
    std::shared_ptr<RtcDataChannel> _controlChannel;
    std::shared_ptr<RtcDataChannel> _fileTransferChannel;
    std::shared_ptr<RtcDataChannel> _fileTransferReturnChannel;
    std::unique_ptr<PeerFileTransferHost> _fileTransferHost;
    std::unique_ptr<PeerFileTransferSender> _fileTransferSender;

    std::vector<EventSubscription> _signalingSubscriptions;
    std::vector<RtcIceCandidate> _pendingRemoteCandidates;
    bool _remoteDescriptionApplied = false;
    SerialChain _signalingChain;

    bool _disposed = false;
    std::unique_ptr<PeerConnectionRecovery> _recovery;
    std::unique_ptr<QTimer> _routeTimer;
    bool _routeRefreshInFlight = false;
    RemoteSessionState _state = RemoteSessionState::idle;
    IceTransportRoute _route = IceTransportRoute::checking;
    IceTransportMode _iceMode = IceTransportMode::automatic;
    std::vector<Json> _turnServers;
    std::vector<ScreenMonitor> _monitors;
    int _currentMonitorIndex = 0;
    bool _monitorSwitchInFlight = false;
    bool _powerShellRunning = false;
    bool _elevatedLaunchRunning = false;
    bool _wallpaperVisible = false;
    bool _reverseScreenActive = false;
    bool _reverseInputEnabled = false;
    bool _normalInputAllowed = true;
    bool _reverseTransitionRunning = false;
    std::int64_t _reverseInputCount = 0;

    // Outgoing video.
    std::shared_ptr<RtcMediaStream> _desktopStream;
    std::shared_ptr<RtcRtpSender> _videoSender;
    QList<RtcCodecCapability> _codecCapabilities;
    DesktopVideoCodec _currentCodec = DesktopVideoCodec::h264;
    DesktopVideoQualityPreset _currentPreset = DesktopVideoQualityPreset::balanced;
    int _reportedMaxDimension = 1920;
    ScreenStreamProfile _currentProfile =
        jpegProfileForQuality(IceTransportRoute::checking, DesktopVideoQualityPreset::balanced);
    std::unique_ptr<QTimer> _frameTimer;
    bool _frameInFlight = false;
    std::optional<Completer<void>> _frameCompletion;
    std::optional<QString> _lastFrameId;
    std::int64_t _relayFrameCounter = 0;
    int _jpegFramesSent = 0;
    std::optional<QString> _fallbackReason;
    bool _viewerFallbackSupport = false;
    bool _viewerRelayFrames = false;
    bool _viewerRelayRecovery = false;
    bool _viewerReady = false;
    std::optional<DesktopVideoClock::time_point> _previewDeadline;
    std::optional<DesktopVideoClock::time_point> _lastPreviewAt;
    bool _relayFallbackActive = false;
    bool _loadReduced = false;
    std::unique_ptr<QTimer> _statsTimer;
    bool _statsInFlight = false;
    DesktopVideoSampler _sampler;
    DesktopVideoSenderTrace _senderTrace;
    std::optional<PendingDesktopCodecChange> _pendingCodecChange;
    std::uint64_t _codecChangeCounter = 0;
    std::optional<DesktopVideoSample> _latestSample;

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
