#include "app/screens/receiver/host_screen_state.h"

#include "app/screens/receiver/host_screen_state_support.h"
#include "app/screens/receiver/receiver_window.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/keychain/qt_keychain_store.h"

#include <QCoreApplication>

namespace zembra {

using namespace host_screen_state_support;

HostScreenState::HostScreenState(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _cloudApi(ZembraCloudApiOptions{.baseUrl = _options.platform.apiBaseUrl})
{
    if (!_options.platform.environment) {
        _options.platform.environment = [](const char* name) { return qEnvironmentVariable(name); };
    }
    if (!_options.platform.exitProcess) {
        _options.platform.exitProcess = [](int code) {
            ZembraDiagnostics::flush();
            QCoreApplication::exit(code);
        };
    }
}

HostScreenState::~HostScreenState()
{
    *_alive = false;
    if (_deviceChat) {
        _deviceChat->dispose();
    }
}

ZembraDeviceApi& HostScreenState::_deviceApiInstance()
{
    if (_options.deviceApi) {
        return *_options.deviceApi;
    }
    if (!_ownDeviceApi) {
        std::unique_ptr<KeychainStore> keychain =
            _options.platform.keychain ? _options.platform.keychain() : std::make_unique<QtKeychainStore>();
        _ownDeviceApi = std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = SecureDeviceCredentialStore(std::move(keychain)),
            .profile = QString(),
            .packageId = _options.platform.packageId,
            .packageToken = _options.platform.packageToken,
            .baseUrl = _options.platform.apiBaseUrl,
        });
    }
    return *_ownDeviceApi;
}

ReceiverWindow& HostScreenState::_window()
{
    if (_options.platform.window) {
        return *_options.platform.window;
    }
    if (!_ownWindow) {
        _ownWindow = std::make_unique<WindowManagerReceiverWindow>();
    }
    return *_ownWindow;
}

void HostScreenState::_refresh()
{
    if (_isMounted) {
        Q_EMIT changed();
    }
}

void HostScreenState::initState()
{
    _isMounted = true;
    // What a run that was killed mid-transfer left in the folders the person chose.
    _partFiles.sweep();
    QPointer<HostScreenState> self(this);
    ZembraWindowsNotifications::instance().setChatHandler([self](const QString& payload) {
        if (self) {
            self->openChatFromNotification(payload);
        }
    });
    if (_usesMacScreenCapture()) {
        _window().setListener(this);
        // After the first frame: the page is on screen before the native prompts appear.
        QTimer::singleShot(0, this, [this] {
            if (_isMounted) {
                _checkMacPermissions(true);
            }
        });
    }
    [](QPointer<HostScreenState> state) -> QCoro::Task<void> {
        try {
            co_await state->_initHostIdentity();
        } catch (const std::exception& error) {
            ZembraDiagnostics::log(QStringLiteral("host-startup"),
                                   QStringLiteral("identity initialization failed: ") + zembra::errorText(error));
            if (state && state->_isMounted) {
                state->_sessionState = RemoteSessionState::failed;
                state->_errorText = QStringLiteral("Avvio del client non riuscito: ") + zembra::errorText(error);
                state->_refresh();
            }
        }
    }(self);
}

// 12. Disposal.
Completer<void> HostScreenState::dispose()
{
    if (!_isMounted) {
        return _pendingTeardown ? *_pendingTeardown : _disposeResources();
    }
    ZembraWindowsNotifications::instance().setChatHandler({});
    _stopQueueAssignmentWaiting();
    _online = false;
    _closing = true;
    _isMounted = false;
    _window().setListener(nullptr);
    Completer<void> teardown = _disposeResources();
    [](Completer<void> running) -> QCoro::Task<void> {
        try {
            co_await running;
        } catch (...) {
            ZembraDiagnostics::reportError(std::current_exception(), QStringLiteral("while disposing the receiver screen"));
        }
    }(teardown);
    return teardown;
}

// 13. Opening a chat from a notification.
void HostScreenState::openChatFromNotification(const QString& payload)
{
    _pendingChatPayload = payload;
    _tryOpenPendingChatNotification();
}

QCoro::Task<void> HostScreenState::_tryOpenPendingChatNotification()
{
    if (!_isMounted || !_pendingChatPayload || _pendingChatPayload == _openingChatPayload) {
        co_return;
    }
    const QString payload = *_pendingChatPayload;
    const std::optional<ZembraWindowsNotifications::ChatTap> tap = ZembraWindowsNotifications::readChatNotificationPayload(payload);
    if (!tap) {
        _pendingChatPayload.reset();
        co_return;
    }
    const QString& kind = tap->kind;
    const QString& id = tap->id;
    if (kind == QLatin1String("device")) {
        if (!_deviceChat) {
            co_return;
        }
        if (_deviceChat->deviceId() == id &&
            (!tap->generation || !_deviceChat->generation() || *tap->generation == *_deviceChat->generation())) {
            QPointer<DeviceChatChannel> chat(_deviceChat.get());
            std::function<QCoro::Task<void>()> show = [this, chat]() -> QCoro::Task<void> {
                if (chat && _options.view.showDeviceChatDialog) {
                    co_await _options.view.showDeviceChatDialog(*chat, chatTitle);
                }
            };
            co_await _openChat(payload, std::move(show));
        } else {
            _pendingChatPayload.reset();
        }
        co_return;
    }
    if (kind == QLatin1String("session")) {
        if (!_sessionId) {
            co_return;
        }
        if (*_sessionId != id) {
            _pendingChatPayload.reset();
            co_return;
        }
        if (!_signaling) {
            co_return;
        }
        CloudSignalingChannel* signaling = _signaling.get();
        const std::shared_ptr<bool> alive = _alive;
        std::function<QCoro::Task<void>()> show = [this, alive, signaling]() -> QCoro::Task<void> {
            if (*alive && _signaling.get() == signaling && _options.view.showSessionChatDialog) {
                co_await _options.view.showSessionChatDialog(*signaling, chatTitle);
            }
        };
        co_await _openChat(payload, std::move(show));
        co_return;
    }
    _pendingChatPayload.reset();
}

QCoro::Task<void> HostScreenState::_openChat(QString payload, std::function<QCoro::Task<void>()> show)
{
    const std::shared_ptr<bool> alive = _alive;
    _pendingChatPayload.reset();
    _openingChatPayload = payload;
    try {
        co_await _restoreWindow();
        if (*alive && _isMounted) {
            co_await show();
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("qs-session"), error);
    }
    if (*alive) {
        _openingChatPayload.reset();
    }
}

}  // namespace zembra
