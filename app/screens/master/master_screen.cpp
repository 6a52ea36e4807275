#include "app/screens/master/master_screen.h"

#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace zembra {

namespace {

const QString controlPermission = QStringLiteral("control");

}  // namespace

MasterScreen::MasterScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _auth(_options.auth)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _pages = new QStackedWidget;
    // The console's own page; the workspaces are pushed over it.
    _pages->addWidget(new QWidget);
    layout->addWidget(_pages);
    _installChatHandler();
}

MasterScreen::~MasterScreen()
{
    *_alive = false;
    ZembraWindowsNotifications::instance().clearChatHandler(_chatHandlerToken);
    // The workspaces go before the master client they borrow.
    while (_pages->count() > 1) {
        delete _pages->widget(_pages->count() - 1);
    }
}

void MasterScreen::setMember(Member member)
{
    _tenantId = std::move(member.tenantId);
    _memberRole = std::move(member.memberRole);
    _permissions = std::move(member.permissions);
}

ZembraMasterApi& MasterScreen::_api()
{
    if (!_masterApi) {
        FirebaseAuth* auth = _auth;
        _masterApi = std::make_unique<ZembraMasterApi>(ZembraMasterApi::Options{
            .idTokenProvider = [auth]() -> QCoro::Task<std::optional<QString>> {
                if (!auth || !auth->currentUser()) {
                    co_return std::nullopt;
                }
                // Not forced: the sign-in layer refreshes a token that has expired.
                co_return co_await auth->idToken();
            },
            .baseUrl = _options.apiBaseUrl,
        });
    }
    return *_masterApi;
}

bool MasterScreen::_mayControl() const
{
    return _permissions.contains(controlPermission);
}

void MasterScreen::_installChatHandler()
{
    const std::shared_ptr<bool> alive = _alive;
    _chatHandlerToken = ZembraWindowsNotifications::instance().setChatHandler([this, alive](const QString& payload) {
        if (*alive) {
            _openChatFromNotification(payload);
        }
    });
}

OperatorWorkspaceScreen* MasterScreen::workspace() const
{
    return _pages->count() > 1 ? qobject_cast<OperatorWorkspaceScreen*>(_pages->widget(_pages->count() - 1)) : nullptr;
}

int MasterScreen::workspaceCount() const
{
    return _pages->count() - 1;
}

void MasterScreen::closeWorkspace()
{
    if (_pages->count() > 1) {
        delete _pages->widget(_pages->count() - 1);
    }
}

void MasterScreen::_openViewer(std::optional<QString> initialDeviceId,
                               std::optional<QString> initialChatNotificationPayload)
{
    if (!_mayControl() || !_tenantId) {
        return;
    }
    const std::shared_ptr<bool> alive = _alive;
    auto* workspace = new OperatorWorkspaceScreen({
        .masterApi = &_api(),
        .tenantId = *_tenantId,
        .initialDeviceId = std::move(initialDeviceId),
        .initialChatNotificationPayload = std::move(initialChatNotificationPayload),
        // The workspace's tabs held the chat-tap slot while they lived.
        .onClosed =
            [this, alive] {
                if (*alive) {
                    _installChatHandler();
                }
            },
        .kind = QStringLiteral("quick_support"),
        .canManageDevices = _memberRole == QStringLiteral("owner") || _memberRole == QStringLiteral("admin"),
        .session = _options.session,
    });
    _pages->addWidget(workspace);
    _pages->setCurrentWidget(workspace);
}

void MasterScreen::_connectToQueuedDevice(const QString& deviceId)
{
    if (!*_alive || !_tenantId) {
        _pendingQueuedDeviceId = deviceId;
        return;
    }
    if (_mayControl()) {
        _openViewer(deviceId, std::nullopt);
    }
}

void MasterScreen::_openChatFromNotification(const QString& payload)
{
    Json decoded;
    try {
        decoded = json::parse(payload.toUtf8());
    } catch (const FormatError&) {
        return;
    }
    if (!decoded.is_object() || json::text(decoded, "type") != QStringLiteral("chat")) {
        return;
    }
    const QString kind = json::text(decoded, "kind");
    if (kind != QStringLiteral("device") && kind != QStringLiteral("session")) {
        return;
    }
    // A session tap names its device only when its writer added one; without it the workspace
    // opens on its host list and its first tab keeps the tap for a session with that id.
    std::optional<QString> deviceId;
    if (kind == QStringLiteral("session")) {
        if (const Json* id = json::member(decoded, "deviceId"); id && !id->is_null()) {
            deviceId = json::textForm(*id);
        }
    }
    if (_tenantId && _mayControl()) {
        _pendingChatPayload.reset();
        _openViewer(std::move(deviceId), payload);
        return;
    }
    _pendingChatPayload = payload;
}

}  // namespace zembra
