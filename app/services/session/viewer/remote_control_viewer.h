#pragma once

#include "app/services/link/zembra_link_types.h"
#include "app/services/session/protocol/desktop_video_trace.h"
#include "app/services/session/protocol/peer_connection_recovery.h"
#include "app/services/session/transfer/peer_file_transfer.h"
#include "app/services/session/transfer/peer_file_transfer_host.h"
#include "app/services/session/protocol/remote_control_ice.h"
#include "app/services/session/protocol/remote_control_protocol.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/session/viewer/remote_control_viewer_frames.h"
#include "app/services/session/viewer/remote_control_viewer_requests.h"
#include "app/services/session/viewer/remote_control_viewer_watchdog.h"
#include "app/services/signaling/signaling_channel.h"
#include "platform/async/async.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <set>
#include <vector>

namespace zembra {

class PeerFileTransferSender;

// Whether "reverse_frames" may take another piece with this much already queued.
bool reverseFrameFits(quint64 bufferedAmount);

// Takes the reverse share's sender off the connection; a refusal comes back as the failure
// "Impossibile rimuovere la traccia video inversa.", none when it was removed.
std::exception_ptr removeReverseSender(RtcPeerConnection& peer, const std::shared_ptr<RtcRtpSender>& sender);

// The operator's end of one remote-control session: answers the host's offer, shows its desktop
// (video track or JPEG frames), gates and sends input and requests on "control", watches the route,
// recovers the connection and shares the operator's own screen back. Everything it reports goes
// through the options' callbacks, on the event loop.
class RemoteControlViewer {
public:
    using TurnIceServersLoader = std::function<QCoro::Task<std::vector<Json>>()>;

    struct Options {
        SignalingChannel* signaling = nullptr;  // borrowed, role "operator"; outlives the viewer
        TurnIceServersLoader turnIceServersLoader;
        std::function<void(const RemoteFrame&)> onFrame;
        std::function<void(const RemoteFrame&)> onReverseFrame;
        std::function<void(RemoteSessionState)> onState;
        std::function<void(IceTransportRoute)> onIceRoute;
        std::function<void(const Json& event)> onReverseInput;
        std::function<void(bool supported)> onReverseScreenSupported;
        std::function<void(std::shared_ptr<RtcMediaStream>)> onReverseLocalStream;
        std::function<void(std::shared_ptr<RtcMediaStream>)> onScreenStream;
        std::function<void(const std::vector<ScreenMonitor>&)> onMonitors;
        std::function<void(bool available)> onRemoteWallpaperControl;
        std::function<void(bool granted)> onMacRemoteInput;
        std::function<void(bool available)> onDesktopVideoQualityAvailable;
        std::function<void(DesktopVideoQualityPreset)> onDesktopVideoQualityConfirmed;
        std::function<void(const DesktopVideoStats&)> onDesktopVideoStats;
        std::function<void(const QString& reason)> onDesktopVideoFallback;
        FileTransferProgressCallback onFileTransferProgress;
        std::function<void(bool open)> onFileChannelReady;
        PeerFileTransferHost::IncomingFileCallback onIncomingFile;
        // Borrowed, outlives the viewer: lists the part files of files being received, so the
        // owner's next start deletes what a console killed mid-transfer left. None: not listed.
        PeerFilePartLedger* partFiles = nullptr;
        IceTransportMode iceMode = IceTransportMode::automatic;

        // Recovery retries and request time-outs; tests inject their own clock.
        RecoveryTimerSource timers = qtRecoveryTimerSource();
        // The clock of request ids; the system clock when empty.
        ControlRequestIds::MicrosClock nowMicros = {};
    };

    // Request time-outs: long enough for a host that is busy switching capture or encoder.
    static constexpr std::chrono::milliseconds kMonitorTimeout{8000};
    static constexpr std::chrono::milliseconds kQualityTimeout{15000};
    static constexpr std::chrono::milliseconds kIceModeTimeout{8000};
    static constexpr std::chrono::milliseconds kReverseInputTimeout{4000};
    static constexpr std::chrono::milliseconds kReverseScreenTimeout{8000};
    // Route and decoder watchdog polling while connected.
    static constexpr std::chrono::milliseconds kRoutePollInterval{2000};
    // Reverse frames are skipped while more than this is queued on "reverse_frames" (a few JPEG
    // frames of a desktop), so a slow link drops frames instead of building up latency.
    static constexpr quint64 kReverseFrameBufferLimit = 500000;

    explicit RemoteControlViewer(Options options);
    ~RemoteControlViewer();
    RemoteControlViewer(const RemoteControlViewer&) = delete;
    RemoteControlViewer& operator=(const RemoteControlViewer&) = delete;

    // Loads TURN servers, creates the peer connection and subscribes to signalling; the host's
    // offer arrives later. Throws on a TURN failure in the turn mode or a failing peer connection.
    QCoro::Task<void> start();

    // The input gate: drops pointer and key input while normal input is not allowed.
    void sendInput(const Json& message);
    void releaseMacInputs();
    void notifyDesktopVideoReady();
    // Switches both peers to `mode`; throws with the Italian reason and rolls back on a failure.
    QCoro::Task<void> setIceTransportMode(IceTransportMode mode);
    // Idempotent.
    QCoro::Task<void> dispose();
    QString controlChannelStateForDebug() const;
    // Throws StateError "Canale di trasferimento non disponibile." without the "file_transfer" sender.
    QCoro::Task<void> sendFile(PeerFileByteStream bytes, QString name, qint64 sizeBytes);

    // Requests answered by the host.
    QCoro::Task<bool> setMonitor(int index);
    QCoro::Task<bool> setDesktopVideoQuality(DesktopVideoQualityPreset preset);
    QCoro::Task<bool> setReverseInputEnabled(bool enabled);
    QCoro::Task<bool> setReverseScreenActive(bool active);
    // The request id, or none when nothing was sent; answers arrive on the result streams.
    std::optional<QString> runPowerShell(const QString& command);
    std::optional<QString> launchElevatedExecutable(const QString& path, const QStringList& args);
    void minimizeHostWindow();
    void setRemoteWallpaperVisible(bool visible);
    bool requestFileFromRemote();

    // The operator's screen to the host, as a video track (renegotiated) or as JPEG frame chunks.
    QCoro::Task<void> startReverseMediaShare(std::shared_ptr<RtcMediaStream> stream);
    QCoro::Task<void> stopReverseScreenShare();
    QCoro::Task<void> sendReverseFrame(CapturedFrameChunks chunks);

    // Every result in arrival order, whatever its id; closed by dispose.
    EventSubscription onPowerShellResult(std::function<void(const RemotePowerShellResult&)> listener,
                                         std::function<void()> onDone = {});
    EventSubscription onElevatedExecutableResult(
        std::function<void(const RemoteElevatedExecutableResult&)> listener, std::function<void()> onDone = {});

    RemoteSessionState state() const { return _state; }
    IceTransportMode iceMode() const { return _iceMode; }
    IceTransportRoute route() const { return _route; }
    // The TURN servers the session's ICE configuration names.
    const std::vector<Json>& turnServers() const { return _turnServers; }
    int currentMonitorIndex() const { return _monitorIndex; }
    bool reverseScreenActive() const { return _reverseScreenActive; }
    bool normalInputAllowed() const { return _normalInputAllowed; }
    bool disposed() const { return _disposed; }
    std::shared_ptr<RtcMediaStream> screenStream() const { return _screenStream; }

private:
    // The channels as the host opened them.
    struct Channels {
        std::shared_ptr<RtcDataChannel> frames;
        std::shared_ptr<RtcDataChannel> relayFrames;
        std::shared_ptr<RtcDataChannel> control;
        std::shared_ptr<RtcDataChannel> fileTransfer;
        std::shared_ptr<RtcDataChannel> fileTransferReturn;
        std::shared_ptr<RtcDataChannel> reverseFrames;

        std::vector<std::shared_ptr<RtcDataChannel>> all() const;
    };

    void _setState(RemoteSessionState state);
    QCoro::Task<void> _refreshTurnIceServers(bool required);
    void _onDataChannel(std::shared_ptr<RtcDataChannel> channel);
    void _onControlChannelState(RtcDataChannelState state);
    void _onRelayFramesMessage(const RtcDataChannelMessage& message);
    void _onReverseFramesMessage(const RtcDataChannelMessage& message);
    void _onConnectionState(RtcPeerConnectionState state);
    void _onTrack(const RtcTrackEvent& event);
    void _onLocalCandidate(const RtcIceCandidate& candidate);
    void _chain(SerialChain::Job job);
    // Runs `job` on the signalling chain and passes its failure on.
    QCoro::Task<void> _runOnChain(SerialChain::Job job);
    QCoro::Task<void> _handleRemoteCandidate(Json candidate);
    QCoro::Task<void> _handleRemoteDescription(QString sdp, QString type);
    QCoro::Task<void> _applyRemoteDescription(RtcSessionDescription description);
    QCoro::Task<void> _applyQueuedCandidates();
    // Sets `description` locally and reads it back: its SDP text, empty when there is none.
    QCoro::Task<QString> _setLocalAndReadBack(RtcSessionDescription description);
    QCoro::Task<void> _restartIce();
    QCoro::Task<void> _recoveryRetry();
    RtcSignalingState _signalingState() const;
    QCoro::Task<void> _sendDescription(QString type, QString sdp);
    void _startRoutePolling();
    void _stopRoutePolling();
    QCoro::Task<void> _refreshIceRoute();
    void _watchTurnDecoder(const std::vector<Json>& reports);
    void _deliverFrame(RemoteFrameAssembler& assembler, const RtcDataChannelMessage& message,
                       const std::function<void(const RemoteFrame&)>& deliver);
    void _onControlMessage(const RtcDataChannelMessage& message);
    void _handleHostMessage(const Json& raw, const HostControlMessage& message);
    void _onHostCapabilities(const Json& raw, const HostCapabilitiesMessage& message);
    bool _sendControlMessage(const Json& message);
    void _announceToHost();
    bool _controlOpen() const;

    // Requests.
    enum class RequestEnd { answered, notSent, timedOut };
    template <typename T>
    struct RequestOutcome {
        RequestEnd end = RequestEnd::answered;
        T value{};
        std::exception_ptr timeout{};
    };
    template <typename T>
    QCoro::Task<T> _awaitAnswer(Completer<T> completion, std::chrono::milliseconds limit);
    // Sends `message` with its pending entry, waits up to `limit` and removes the entry on every way out.
    template <typename T, typename Expected>
    QCoro::Task<RequestOutcome<T>> _request(PendingRequests<T, Expected>& pending, QString requestId,
                                            Expected expected, Json message, std::chrono::milliseconds limit);
    QCoro::Task<void> _requestHostIceTransportMode(IceTransportMode mode);
    void _confirmDesktopVideoQuality(const std::optional<QString>& name);
    void _confirmStatsQuality(const std::optional<QString>& name);
    void _onRequestAnswer(const DesktopVideoQualityResultMessage& answer);
    void _onRequestAnswer(const DesktopVideoCodecResultMessage& answer);
    void _onRequestAnswer(const MonitorChangeResultMessage& answer);
    void _onRequestAnswer(const IceTransportModeResultMessage& answer);
    void _onRequestAnswer(const RemotePowerShellResult& result);
    void _onRequestAnswer(const RemoteElevatedExecutableResult& result);
    void _onRequestAnswer(const ReverseScreenModeResultMessage& answer);
    void _onRequestAnswer(const ReverseInputPermissionResultMessage& answer);
    void _completePendingAtDispose();

    // Reverse share.
    QCoro::Task<void> _renegotiateReverseMedia();

    Options _options;
    SignalingChannel& _signaling;
    std::unique_ptr<RtcPeerConnection> _pc;
    std::unique_ptr<Channels> _channels;
    std::unique_ptr<PeerFileTransferSender> _fileSender;
    std::unique_ptr<PeerFileTransferHost> _fileHost;

    RemoteSessionState _state = RemoteSessionState::idle;
    bool _disposed = false;
    IceTransportMode _iceMode;
    std::vector<Json> _turnServers;
    IceTransportRoute _route = IceTransportRoute::checking;
    std::unique_ptr<QTimer> _routeTimer;
    bool _routePassRunning = false;

    EventSubscription _descriptionSubscription;
    EventSubscription _candidateSubscription;
    SerialChain _signalingChain;
    bool _remoteDescriptionApplied = false;
    std::vector<RtcIceCandidate> _queuedCandidates;
    std::set<QString> _answeredOfferSdps;
    bool _restartInProgress = false;
    std::unique_ptr<PeerConnectionRecovery> _recovery;

    std::shared_ptr<RtcMediaStream> _screenStream;
    // One reassembly per channel, so pieces of different channels never mix.
    RemoteFrameAssembler _framesAssembler;
    RemoteFrameAssembler _relayFramesAssembler;
    RemoteFrameAssembler _reverseFramesAssembler;
    bool _relayFramesInUse = false;
    bool _jpegFallbackActive = false;
    quint64 _reverseFramesReceived = 0;

    bool _relayRecovery = false;
    bool _reverseScreenSupported = false;
    std::optional<bool> _macInputGranted;
    bool _wallpaperControl = true;
    std::vector<ScreenMonitor> _monitors;
    int _monitorIndex = 0;
    bool _presetsAvailable = false;

    TurnDecoderWatchdog _decoderWatchdog;
    DesktopVideoReceiverTrace _receiverTrace;

    bool _normalInputAllowed = true;
    bool _reverseTransition = false;
    bool _reverseScreenActive = false;
    bool _reverseChangePending = false;

    ControlRequestIds _requestIds;
    // Completed with none on success, else with the refusal's text.
    PendingRequests<std::optional<QString>> _pendingIceMode;
    PendingRequests<bool, std::monostate> _pendingMonitor;
    PendingRequests<bool, DesktopVideoQualityPreset> _pendingQuality;
    PendingRequests<std::optional<QString>, DesktopVideoCodec> _pendingCodec;
    PendingRequests<bool, bool> _pendingReverseInput;
    PendingRequests<bool, bool> _pendingReverseScreen;
    bool _iceChangeInProgress = false;
    EventSource<RemotePowerShellResult> _powerShellResults;
    EventSource<RemoteElevatedExecutableResult> _elevatedResults;

    std::shared_ptr<RtcRtpSender> _reverseSender;
    std::shared_ptr<RtcMediaStream> _reverseStream;
    quint64 _reverseFramesSent = 0;
    bool _reverseBlockedLogged = false;
    bool _desktopVideoReadyPending = false;

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
