#pragma once

#include "app/screens/receiver/file_transfer_refresh.h"
#include "app/services/cloud/device_identity.h"
#include "app/services/cloud/mobile_qs_association.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/chat_push_registration.h"
#include "app/services/desktop/native_service_bootstrap.h"
#include "app/services/desktop/windows_qs_lifecycle.h"
#include "app/services/link/zembra_link_client.h"
#include "app/services/session/host/remote_control_host.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/signaling/device_chat_channel.h"
#include "app/services/signaling/queue_assignment_waiter.h"
#include "platform/async/completer.h"
#include "platform/dialogs/file_dialogs.h"
#include "platform/window/window_listener.h"
#include "platform/keychain/keychain_store.h"

#include <QDateTime>
#include <QObject>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <map>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

class QKeyEvent;

namespace zembra {

// The receiver's window as the state object moves it.
class ReceiverWindow {
public:
    virtual ~ReceiverWindow() = default;
    virtual QCoro::Task<void> restore() = 0;
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> focus() = 0;
    virtual QCoro::Task<void> minimize() = 0;
    virtual QCoro::Task<void> setTitle(QString title) = 0;
    // What only the reverse viewer and the focus rule need; a window without them ignores them.
    virtual QCoro::Task<void> setMaximizable(bool) { co_return; }
    virtual bool isFullScreen() const { return false; }
    virtual QCoro::Task<void> setFullScreen(bool) { co_return; }
    virtual void setListener(WindowListener*) {}
};

// The receiver screen's state: identity and presence, the queue wait, the host session of each
// assignment, the resets after it, and the shutdown the backend asks for. The page (HostScreen)
// shows it and is told of every change (`changed`); what needs a widget (dialogs, snack bars)
// the page lends through `View`.
class HostScreenState : public QObject, public WindowListener {
    Q_OBJECT

public:
    // A prompt with two answers: true for `accept`, false for `refuse`.
    struct Question {
        QString title;
        QString text;
        QString refuse;
        QString accept;
        // "download" or "upload".
        QString acceptIcon;
    };

    // What the page lends: all optional, none in tests of the state alone.
    struct View {
        std::function<void()> showNewChatMessageNotice{};
        std::function<QCoro::Task<void>(DeviceChatChannel& channel, QString title)> showDeviceChatDialog{};
        std::function<QCoro::Task<void>(CloudSignalingChannel& channel, QString title)> showSessionChatDialog{};
        // The answer, or none when the prompt was closed another way.
        std::function<QCoro::Task<std::optional<bool>>(Question question)> ask{};
        // A short notice that replaces the one shown.
        std::function<void(QString text)> showSnackBar{};
        // The rename dialog of master mode: the trimmed name, or none when cancelled.
        std::function<QCoro::Task<std::optional<QString>>(QString current)> askDisplayName{};
    };

    // The platform the state reaches; tests replace the parts a real one can't show.
    struct Platform {
        QString apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
        QString packageId = QString::fromUtf8(build_settings::deploymentPackageId);
        QString packageToken = QString::fromUtf8(build_settings::deploymentPackageToken);
        // The user's keychain when empty.
        std::function<std::unique_ptr<KeychainStore>()> keychain{};
        // The runner's window through the window manager when null. Borrowed.
        ReceiverWindow* window = nullptr;
        // Ends the process; the application's event loop with that code when empty.
        std::function<void(int code)> exitProcess{};
        // The queue waiter's one-shot timers; Qt timers when empty.
        QueueAssignmentWaiter::StartTimer startTimer{};
        std::chrono::milliseconds queueInterval = QueueAssignmentWaiter::defaultInterval;
        std::chrono::milliseconds sessionHeartbeatInterval = sessionHeartbeatPeriod;
        std::chrono::milliseconds cleanupStepLimit = HostScreenState::cleanupStepLimit;
        std::chrono::milliseconds shutdownLimit = HostScreenState::shutdownLimit;
        // Chat notifications; the process-wide service when empty.
        DeviceChatChannel::ChatNotifier showChatNotification{};
        // The native program's channel for the host session; the engine's when null. Borrowed.
        NativeMethodChannel* nativeChannel = nullptr;
        // Reads the logon-mode environment variables.
        std::function<QString(const char* name)> environment{};
        // The folder and file pickers; the desktop's dialogs when null. Borrowed.
        FileDialogs* fileDialogs = nullptr;
        // The tenant cloud's object storage; the build settings when empty.
        QString storageBaseUrl{};
        // The list of part files being received; under the user's data folder when empty.
        QString partFileLedgerPath{};
    };

    struct Options {
        ZembraMasterApi* masterApi = nullptr;  // master mode, with tenantId; borrowed
        std::optional<QString> tenantId{};
        std::optional<QString> tenantName{};
        bool cloudAccessEnabled = false;
        ZembraDeviceApi* deviceApi = nullptr;  // mobile pairing mode; borrowed
        std::optional<MobileQsAssociation> mobileAssociation{};
        std::function<void()> onClosed{};
        bool logonMode = false;
        View view{};
        Platform platform{};
    };

    // Within a session the backend expects presence more often than in the queue.
    static constexpr std::chrono::milliseconds sessionHeartbeatPeriod{20'000};
    // Best-effort cleanup: no single step may hold a reset or a shutdown for longer.
    static constexpr std::chrono::milliseconds cleanupStepLimit{2'000};
    // A backend-requested shutdown must end promptly even when the backend stalls.
    static constexpr std::chrono::milliseconds shutdownLimit{5'000};
    static constexpr int linkPort = 8767;
    static constexpr int exitCodeAfterShutdown = 0;

    static inline const QString chatTitle = QStringLiteral("Chat con il tecnico");

    explicit HostScreenState(Options options, QObject* parent = nullptr);
    ~HostScreenState() override;

    // The page is shown: installs the chat-tap handler and settles the identity (without waiting).
    void initState();
    // The page goes away: stops everything and tears down without exiting. The state must live
    // until the returned teardown has ended.
    Completer<void> dispose();

    // The page's buttons.
    QCoro::Task<void> goOnline();
    QCoro::Task<void> resetAndGoOnline();
    // A tapped chat notification's payload.
    void openChatFromNotification(const QString& payload);

    RemoteSessionState sessionState() const { return _sessionState; }
    const std::optional<QString>& errorText() const { return _errorText; }
    const std::optional<QString>& infoText() const { return _infoText; }
    const std::optional<DeviceIdentity>& identity() const { return _identity; }
    const std::optional<QString>& hostId() const { return _hostId; }
    const QString& displayName() const { return _displayName; }
    const std::optional<QString>& tenantId() const { return _tenantId; }
    const std::optional<QString>& tenantName() const { return _tenantName; }
    bool cloudAccessEnabled() const { return _cloudAccessEnabled; }
    bool busy() const { return _busy; }
    bool startingNativeService() const { return _startingNativeService; }
    bool online() const { return _online; }
    const std::optional<QDateTime>& onlineSince() const { return _onlineSince; }
    const std::optional<QString>& sessionId() const { return _sessionId; }
    bool resetting() const { return _resetting; }
    // The host session's start is still running.
    bool sessionStarting() const { return _pendingSessionStart.has_value(); }
    bool closing() const { return _closing; }
    bool macRemoteInputEnabled() const { return _macRemoteInputEnabled; }
    bool reverseInputAllowed() const { return _reverseInputAllowed; }
    const std::optional<HostStats>& hostStats() const { return _hostStats; }
    DeviceChatChannel* deviceChat() const { return _deviceChat.get(); }
    CloudSignalingChannel* signaling() const { return _signaling.get(); }
    RemoteControlHost* remoteControlHost() const { return _remoteControlHost.get(); }
    QueueAssignmentWaiter* queueWaiter() const { return _queueWaiter.get(); }
    // The backend refused the device ("device_not_active"): the reset enrols anew.
    bool deviceRefused() const { return _deviceRefused; }
    ZembraCloudApi& cloudApi() { return _cloudApi; }

    // The window manager's events.
    void onWindowFocus() override;
    void onWindowRestore() override {}
    void onWindowClose() override {}

Q_SIGNALS:
    void changed();
    // The session's signalling channel is about to go: whatever uses it must let it go now.
    void signalingEnding();

private:
    friend class HostScreen;
    friend class HostScreenReverseViewer;
    friend class ReversePictureArea;
    friend struct HostScreenStateAccess;

    bool _usesMacScreenCapture() const { return true; }
    bool _usesAutomaticMacInput() const { return _usesMacScreenCapture(); }
    bool _usesUserWorker() const { return _options.masterApi && _options.tenantId; }
    bool _isMobileQs() const { return _options.deviceApi != nullptr; }
    bool _hasDeviceRegistration() const { return true; }
    QString _sessionRole() const { return QStringLiteral("device"); }
    ZembraDeviceApi& _deviceApiInstance();
    ReceiverWindow& _window();
    bool _mounted() const { return _isMounted; }
    void _refresh();

    QCoro::Task<void> _initHostIdentity();
    static QString _genericDisplayName(const QString& deviceId);
    QCoro::Task<void> _goOnline();
    QCoro::Task<void> _goOnlineOnce();
    void _showGoOnlineFailure(const QString& text);
    QCoro::Task<HostHeartbeatResponse> _sendHostHeartbeat(QString hostId);
    QCoro::Task<HostHeartbeatResponse> _sendModeHeartbeat();
    void _applyHeartbeat(const HostHeartbeatResponse& reply);
    void _waitForOperatorAndConnect(const HostHeartbeatResponse& firstReply);
    void _stopQueueAssignmentWaiting();
    void _handleQueueError(std::exception_ptr error);
    QCoro::Task<void> _startHostSession(QString hostToken, QString sessionId);
    bool _sessionIsCurrent(const QString& sessionId) const;
    void _handleSessionState(const QString& sessionId, RemoteSessionState state);
    void _handleMacRemoteInput(const QString& sessionId, bool enabled);
    void _handleSignalingError(const QString& sessionId, std::exception_ptr error);
    void _startSessionHeartbeat();
    QCoro::Task<void> _sessionHeartbeatTick();
    QCoro::Task<void> _resetAndGoOnline();
    QCoro::Task<void> _resetSteps();
    QCoro::Task<void> _restoreWindow();
    QCoro::Task<void> _minimizeConnectedReceiver();
    QCoro::Task<void> _shutdownAfterQueueRemoval(bool skipOffline = false);
    QCoro::Task<void> _exitWhenTeardownEnds(Completer<void> teardown);
    Completer<void> _disposeResources();
    QCoro::Task<void> _disposeResourcesOnce();
    QCoro::Task<void> _bestEffortCleanup(QString label, std::function<QCoro::Task<void>()> step);
    QCoro::Task<void> _publishOffline();
    void _startDeviceChat(const QString& deviceId);
    QCoro::Task<void> _startChatThenOpenPending(DeviceChatChannel* chat);
    QCoro::Task<Json> _deviceChatRequest(QString deviceId, QString action, std::optional<QString> generation,
                                         std::optional<QString> text);
    void _readSessionHint(const Json& reply);
    QCoro::Task<void> _tryOpenPendingChatNotification();
    QCoro::Task<void> _openChat(QString payload, std::function<QCoro::Task<void>()> show);

    // The page's operations.
    bool _canShowTenantCloud() const;
    NativeMethodChannel& _nativeChannel();
    FileDialogs& _fileDialogs();
    QCoro::Task<void> _checkMacPermissions(bool request);
    QCoro::Task<void> _updateMacReceiverTitle(QString tenantName);
    QCoro::Task<std::optional<QString>> _cloudIdToken();
    QCoro::Task<void> _saveDisplayName();
    QCoro::Task<void> _editDisplayName();
    QCoro::Task<void> _toggleMacRemoteInput();
    QCoro::Task<std::optional<QString>> _prepareIncomingFile(FileTransferOffer offer);
    QCoro::Task<void> _sendFileToViewer();
    QCoro::Task<void> _sendFileToViewerSteps();
    void _handleFileTransferProgress(const FileTransferProgress& progress);

    // The reverse viewer's operations.
    bool _reverseViewerShown() const { return _reverseScreenActive || _reverseFrame || _reverseStream; }
    void _handleReverseFrame(const std::optional<RemoteFrame>& frame);
    void _handleReverseMediaStream(std::shared_ptr<RtcMediaStream> stream);
    void _handleReverseScreenActive(bool active);
    QCoro::Task<void> _toggleReverseViewerFullScreen();
    void _stopReverseViewer();
    void _sendReverseKey(const QKeyEvent& event, bool focused);
    void _sendReversePointer(const QString& type, QPointF position, QSizeF area, std::optional<int> button = {});
    void _rememberReverseButton(int pointerId, int buttons);
    int _forgetReverseButton(int pointerId);
    void _sendReverseInputEvent(const Json& event);

    Options _options;
    ZembraCloudApi _cloudApi;
    ZembraLinkClient _linkClient{linkPort};
    PeerFilePartLedger _partFiles{_options.platform.partFileLedgerPath};
    NativeServiceBootstrap _nativeBootstrap;
    ChatPushRegistration _chatPushRegistration;
    std::unique_ptr<ZembraDeviceApi> _ownDeviceApi;
    std::unique_ptr<WindowsQsLifecycle> _windowsQsLifecycle;
    std::unique_ptr<ReceiverWindow> _ownWindow;

    bool _isMounted = false;
    RemoteSessionState _sessionState = RemoteSessionState::idle;
    std::optional<QString> _errorText;
    std::optional<QString> _infoText;
    std::optional<DeviceIdentity> _identity;
    std::optional<QString> _hostId;
    std::optional<QString> _hostToken;
    QString _displayName;
    std::optional<QString> _tenantId;
    std::optional<QString> _tenantName;
    bool _cloudAccessEnabled = false;
    bool _goingOnline = false;
    bool _busy = false;
    bool _startingNativeService = false;
    bool _online = false;
    std::optional<QDateTime> _onlineSince;
    bool _allowRemotePowerShell = false;
    bool _allowElevatedLaunch = false;
    bool _remotePowerShellGranted = false;
    bool _elevatedLaunchGranted = false;
    std::optional<Completer<void>> _heartbeatInFlight;
    // Numbers the heartbeats, so that one forgets only itself as the one in flight.
    std::uint64_t _heartbeatSerial = 0;
    std::unique_ptr<QueueAssignmentWaiter> _queueWaiter;
    std::optional<QString> _assignedSessionHint;
    std::optional<QString> _releasedSessionId;
    std::optional<QString> _sessionId;
    std::unique_ptr<QTimer> _sessionHeartbeatTimer;
    std::unique_ptr<CloudSignalingChannel> _signaling;
    std::unique_ptr<RemoteControlHost> _remoteControlHost;
    std::optional<Completer<void>> _pendingSessionStart;
    std::optional<HostStats> _hostStats;
    bool _macRemoteInputEnabled = false;
    bool _reverseInputAllowed = false;
    int _reverseViewerRevision = 0;
    std::optional<RemoteFrame> _reverseFrame;
    std::shared_ptr<RtcMediaStream> _reverseStream;
    bool _reverseScreenActive = false;
    // The page holds the viewer's window; this says whether it is open.
    bool _reverseViewerWindowOpen = false;
    bool _reverseViewerFullScreen = false;
    // Nothing attaches a stream to a renderer, so its reported size stays 0 x 0.
    QSize _reverseRendererSize{0, 0};
    bool _reverseRendererReady = false;
    int _reverseKeyEventCount = 0;
    int _reverseInputEventCount = 0;
    std::map<int, int> _reversePointerButtons;

    // The display-name field's content.
    QString _displayNameController;
    bool _savingDisplayName = false;
    std::optional<QString> _displayNameError;
    std::optional<QString> _displayNameNotice;
    // The microseconds within the millisecond of _onlineSince.
    int _onlineSinceMicrosecond = 0;
    std::optional<FileTransferProgress> _fileTransferProgress;
    FileTransferRefresh _fileTransferRefresh{[this] { _refresh(); }};
    bool _sendingFile = false;
    std::optional<QString> _macPermissionMessage;
    bool _checkingMacPermissions = false;
    bool _macPermissionsRequested = false;
    std::unique_ptr<NativeMethodChannel> _ownNativeChannel;
    std::unique_ptr<FileDialogs> _ownFileDialogs;
    std::unique_ptr<DeviceChatChannel> _deviceChat;
    bool _resetting = false;
    // Numbers the resets, so that one a shutdown took over stops at its next step.
    std::uint64_t _resetSerial = 0;
    bool _closing = false;
    bool _skipOffline = false;
    // Set only when the backend refused the device, never from the shown error text.
    bool _deviceRefused = false;
    std::optional<Completer<void>> _pendingTeardown;
    std::optional<QString> _pendingChatPayload;
    std::optional<QString> _openingChatPayload;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
