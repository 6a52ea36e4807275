#pragma once

#include "app/screens/operator/operator_screen_options.h"
#include "app/screens/receiver/file_transfer_refresh.h"
#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/input/mouse_move_throttle.h"
#include "app/services/session/viewer/remote_control_viewer_frames.h"
#include "app/services/session/transfer/peer_file_transfer.h"
#include "app/services/session/protocol/remote_control_protocol.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/link/zembra_link_types.h"
#include "platform/webrtc/rtc_types.h"

#include <QPointer>
#include <QTimer>
#include <QTransform>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QKeyEvent;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QWheelEvent;

namespace zembra {

class CloudSignalingChannel;
class DeviceChatChannel;
class NativeServiceBootstrap;
class RemoteControlViewer;
class RemoteFrameSurface;
class RemoteVideoMouseSurface;
class RemoteViewerViewport;
class RemotePointerSurface;
class RtcMediaStream;
class RtcVideoRenderer;
class SlidingTopPanel;
class SnackBar;
class ZembraLinkClient;
class OperatorRemoteToolbar;

// One tab of the operator workspace: the tenant's reachable devices with chat and management,
// claiming and connecting to one, the remote view with its toolbar and the operator's input, and
// ending the session with a best-effort cleanup.
class OperatorScreen : public OperatorWorkspaceTabScreen {
    Q_OBJECT

public:
    explicit OperatorScreen(OperatorScreenOptions options, QWidget* parent = nullptr);
    ~OperatorScreen() override;

    bool isConnecting() const override { return _connecting; }
    QCoro::Task<void> endSession() override { return _endSession(); }

    // What the screen shows, for the console's own tests and tools.
    const std::vector<OnlineHost>& hosts() const { return _hosts; }
    std::optional<QString> status() const { return _status; }
    RemoteSessionState sessionState() const { return _sessionState; }
    bool hostsLoaded() const { return _hostsLoaded; }
    std::optional<QString> sessionId() const { return _sessionId; }
    std::optional<QString> sessionHostName() const { return _sessionHostName; }
    IceTransportMode iceMode() const { return _iceMode; }
    bool isEndingSession() const { return _endingSession; }
    bool controlsVisible() const { return _controlsVisible; }
    bool isFullScreen() const { return _fullScreen; }
    const QTransform& viewerTransform() const { return _viewerTransform; }
    QString snackBarText() const;
    int remoteMonitorIndex() const { return _remoteMonitorIndex; }
    bool monitorSwitching() const { return _monitorSwitching; }
    RemoteControlViewer* viewer() const { return _viewer.get(); }
    RemoteViewerViewport* viewport() const { return _viewport; }
    RemotePointerSurface* remoteSurface() const;
    OperatorRemoteToolbar* toolbar() const { return _toolbar; }
    SlidingTopPanel* toolbarPanel() const { return _toolbarPanel; }
    QCoro::Task<void> refreshHosts() { return _refreshHosts(); }
    QCoro::Task<void> connectToHost(OnlineHost host) { return _connectToHost(std::move(host)); }
    QCoro::Task<void> endSessionWith(std::optional<QString> resultMessage) { return _endSession(std::move(resultMessage)); }
    void openChatFromNotification(const QString& payload) { _openChatFromNotification(payload); }

    // The reverse session ("Inverti ruoli").
    bool reverseSupported() const { return _reverseSupported; }
    bool reverseActive() const { return _reverseActive; }
    bool reverseStarting() const { return _reverseStarting; }
    bool reverseStopping() const { return _reverseStopping; }
    bool reverseInputEnabled() const { return _reverseInputEnabled; }
    int reverseInputAccepted() const { return _reverseInputAccepted; }
    QCoro::Task<void> startReverseScreenShare() { return _startReverseScreenShare(); }
    QCoro::Task<void> stopReverseScreenShare() { return _stopReverseScreenShare(); }
    // Nothing in this edition lets the receiver drive this machine; tests switch it on to exercise
    // the injection path as a switched-on edition would (`minimized`: the window was minimised for it).
    void enableReverseInputForTesting(bool minimized)
    {
        _reverseInputEnabled = true;
        _minimizedForReverseInput = minimized;
    }

private:
    friend class OperatorRemoteToolbar;

    // Session core.
    QCoro::Task<void> _loadLocalHostIdentity();
    static IceTransportMode _iceModeFromName(const QString& name);
    QCoro::Task<void> _refreshHosts(bool clearError = true);
    QCoro::Task<void> _connectToHost(OnlineHost host);
    void _handleViewerState(RemoteSessionState state);
    QCoro::Task<void> _endSession(std::optional<QString> resultMessage = std::nullopt);
    static QCoro::Task<void> _bestEffortSessionCleanup(QString label, std::function<QCoro::Task<void>()> action);
    static QCoro::Task<std::optional<QString>> _releaseSessionWithRetry(std::shared_ptr<ZembraCloudApi> api,
                                                                        QString sessionId, QString operatorToken);
    static QCoro::Task<void> _releaseOnDispose(std::shared_ptr<ZembraCloudApi> api, QString sessionId,
                                               QString operatorToken);
    QCoro::Task<void> _removeOnlineDevice(OnlineHost host);
    QCoro::Task<void> _renameOnlineDevice(OnlineHost host);
    DeviceChatChannel* _chatFor(const OnlineHost& host);
    QCoro::Task<void> _openQueueChat(OnlineHost host);
    QCoro::Task<void> _openSessionChat();
    QCoro::Task<void> _showQueueChatNotification(OnlineHost host);
    void _showQueueMessage(const QString& text, std::chrono::milliseconds duration = std::chrono::seconds(4));
    void _openChatFromNotification(const QString& payload);
    QCoro::Task<void> _tryOpenPendingChatNotification();
    void _tryOpenPendingChatNotificationAfterFrame();
    void _resetRemoteViewForConnect(IceTransportMode mode);
    bool _isCurrent(const QString& sessionId) const;
    static QString _chatKey(const QString& deviceId, const QString& generation);

    // The host list (its page).
    void _buildOnlineList();
    QWidget* _buildHostCard(const OnlineHost& host);
    QWidget* _buildSessionChatButton(bool compact);
    // What the session's chat button talks to: its device chat or its signalling; empty for none.
    QString _sessionChatTarget() const;
    void _syncWaitingChatButton();
    void _render();
    // A host card's menu that is open now; none when no menu of the list is.
    QMenu* _openHostMenu() const;

    // Remote view and tools.
    void _buildRemoteView();
    void _updateRemoteView();
    void _toggleViewerControls();
    QCoro::Task<void> _toggleFullScreen();
    QCoro::Task<void> _fitRemoteToWindow();
    QCoro::Task<void> _exitFullScreen();
    void _fitViewerToScreen();
    void _changeViewerScale(double factor);
    void _setViewerScale(double scale);
    void _setViewerTransform(const QTransform& transform);
    QCoro::Task<void> _syncFullScreenState();
    QCoro::Task<void> _selectDesktopVideoQuality(DesktopVideoQualityPreset preset);
    QCoro::Task<void> _selectIceTransportMode(IceTransportMode mode);
    QCoro::Task<void> _selectRemoteMonitor(ScreenMonitor monitor);
    void _toggleRemoteWallpaper();
    void _minimizeHost();
    QCoro::Task<void> _openRemotePowerShell();
    QCoro::Task<void> _openElevatedExecutableDialog();
    QCoro::Task<void> _sendFileToRemote();
    void _requestFileFromRemote();
    QCoro::Task<std::optional<QString>> _prepareIncomingRemoteFile(FileTransferOffer offer);
    void _initializeScreenRenderer();
    void _decodeFrame(const RemoteFrame& frame);
    void _markDesktopVideoReady();
    void _setScreenStream(std::shared_ptr<RtcMediaStream> stream);
    void _syncVideoSource();
    void _hideControls();

    // Input.
    void _sendMouseMove(QPointF point);
    void _sendVirtualMouseMove(QPointF point);
    void _sendMouseButton(int button, QPointF point, bool pressed);
    void _handleViewerScroll(QWheelEvent* event, QPointF position);
    void _handleViewerPanZoom(QPointF position, QPointF panDelta);
    void _sendViewerScroll(QPointF position, double delta);
    void _sendRemoteVideoKey(QKeyEvent* event);
    void _sendRemoteFrameKey(QKeyEvent* event);
    void _releaseMacInputsOnBlur();

    // Reverse session.
    QCoro::Task<void> _startReverseScreenShare();
    QCoro::Task<std::optional<RtcScreenSource>> _pickReverseScreen(QList<RtcScreenSource> sources);
    QCoro::Task<void> _stopReverseScreenShare();
    QCoro::Task<void> _stopNativeReverseCapture();
    void _restartReverseFrameTimer();
    QCoro::Task<void> _sendReverseFrame();
    QCoro::Task<void> _selectReverseMonitor(ScreenMonitor monitor);
    void _handleReverseInput(const Json& event);
    void _queueReverseMouseMove(double x, double y);
    QCoro::Task<void> _drainReverseMouseMoves();
    QCoro::Task<void> _sendReverseInputEvent(QString type, QCoro::Task<bool> injection);
    QCoro::Task<void> _toggleReverseInput();
    QCoro::Task<void> _setReverseInputEnabled(bool restoreWindow = true);
    QCoro::Task<bool> _releaseReversePressedInputs();
    QCoro::Task<void> _restoreMasterWindowAfterReverseInput();
    ZembraLinkClient& _reverseInputEvents();
    QCoro::Task<void> _disposeReverseInputEventsClient();
    void _disposeReverseInput();
    void _clearReverseState();

    OperatorScreenOptions _options;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    bool _disposed = false;

    // Shared with releases that run on after the screen is gone.
    std::shared_ptr<ZembraCloudApi> _cloudApi;
    std::uint64_t _chatHandlerToken = 0;
    std::unique_ptr<ZembraLinkClient> _linkClient;
    std::unique_ptr<NativeServiceBootstrap> _nativeBootstrap;

    // Host list.
    std::vector<OnlineHost> _hosts;
    std::optional<QString> _localHostId;
    std::optional<QString> _status;
    bool _loadingHosts = false;
    bool _refreshingHosts = false;
    bool _hostsLoaded = false;
    QTimer _hostRefreshTimer;

    // Session.
    std::optional<QString> _sessionId;
    std::optional<QString> _operatorToken;
    std::optional<QString> _sessionHostName;
    std::optional<OnlineHost> _sessionHost;
    // Shared with the cleanup steps, which may outlast the screen: the viewer goes before the
    // signalling channel it borrows.
    std::shared_ptr<CloudSignalingChannel> _signaling;
    std::shared_ptr<RemoteControlViewer> _viewer;
    RemoteSessionState _sessionState = RemoteSessionState::idle;
    IceTransportRoute _iceRoute = IceTransportRoute::checking;
    bool _connecting = false;
    bool _endingSession = false;
    bool _reconnecting = false;
    int _connectAttempt = 0;
    IceTransportMode _defaultIceMode = IceTransportMode::automatic;
    IceTransportMode _iceMode = IceTransportMode::automatic;
    std::unique_ptr<QTimer> _connectWatchdog;

    // Chat.
    std::map<QString, std::unique_ptr<DeviceChatChannel>> _chatChannels;
    std::map<QString, std::int64_t> _chatReadSeq;
    std::map<QString, std::int64_t> _chatSeenSeq;
    std::optional<QString> _pendingChatPayload;
    std::optional<QString> _openingChatPayload;

    // Remote view.
    bool _manualIceMode = false;
    bool _changingIceMode = false;
    std::optional<RemoteFrame> _lastFrame;
    // Made with a session's first frame, dropped at its end with any frame still decoding.
    std::unique_ptr<RemoteFrameDecoder> _frameDecoder;
    std::shared_ptr<RtcMediaStream> _screenStream;
    std::unique_ptr<RtcVideoRenderer> _screenRenderer;
    bool _screenRendererReady = false;
    bool _desktopVideoReady = false;
    bool _desktopVideoQualityAvailable = false;
    bool _changingDesktopVideoQuality = false;
    DesktopVideoQualityPreset _desktopVideoQuality = DesktopVideoQualityPreset::balanced;
    std::optional<DesktopVideoStats> _desktopVideoStats;
    std::optional<bool> _macInputGranted;
    bool _fileChannelReady = false;
    bool _sendingFile = false;
    std::optional<FileTransferProgress> _fileTransferProgress;
    FileTransferRefresh _fileTransferRefresh{[this] { _updateRemoteView(); }};
    std::vector<ScreenMonitor> _remoteMonitors;
    int _remoteMonitorIndex = 0;
    bool _monitorSwitching = false;
    bool _remoteWallpaperControl = true;
    bool _remoteWallpaperVisible = false;
    bool _reverseSupported = false;
    bool _reverseActive = false;
    bool _reverseStarting = false;
    bool _reverseStopping = false;
    bool _reverseNativeCapture = false;
    bool _reverseInputEnabled = false;
    bool _minimizedForReverseInput = false;
    std::unique_ptr<QTimer> _reverseFrameTimer;
    bool _reverseFrameInFlight = false;
    int _reverseFramesCaptured = 0;
    int _reverseEmptyCaptures = 0;
    int _reverseMonitorIndex = 0;
    std::vector<ScreenMonitor> _localMonitors;
    int _reverseInputEventCount = 0;
    int _reverseInputAccepted = 0;
    std::optional<QPointF> _pendingReverseMouseMove;
    bool _drainingReverseMouseMoves = false;
    std::unique_ptr<ZembraLinkClient> _reverseInputLinkClient;
    bool _controlsVisible = true;
    // What the overlay widgets show now; they fade towards `_controlsVisible`.
    bool _controlsShown = true;
    QTimer _controlsHideTimer;
    bool _fullScreen = false;
    QTransform _viewerTransform;
    // Dialogs open on this screen, closed when the session ends.
    std::vector<QPointer<QDialog>> _sessionDialogs;

    // Input.
    MouseMoveThrottle _mouseMoveThrottle;
    QPointF _virtualPointer{0.5, 0.5};

    // Widgets.
    QStackedWidget* _pages = nullptr;
    QWidget* _listPage = nullptr;
    QVBoxLayout* _listLayout = nullptr;
    // The waiting line's chat button, kept across the list's rebuilds while its target stays.
    QPointer<QWidget> _waitingChat;
    QString _waitingChatTarget;
    bool _renderAfterMenu = false;
    QWidget* _remotePage = nullptr;
    RemoteViewerViewport* _viewport = nullptr;
    RemoteFrameSurface* _frameSurface = nullptr;
    RemoteVideoMouseSurface* _videoSurface = nullptr;
    QLabel* _viewerMessage = nullptr;
    RemoteFrameSurface* _previewFrame = nullptr;
    QWidget* _viewerSpinner = nullptr;
    QLabel* _viewOnlyChip = nullptr;
    QWidget* _reconnectingBox = nullptr;
    QToolButton* _backButton = nullptr;
    SlidingTopPanel* _toolbarPanel = nullptr;
    OperatorRemoteToolbar* _toolbar = nullptr;
    QToolButton* _controlsToggle = nullptr;
    SnackBar* _snackBar = nullptr;
};

}  // namespace zembra
