#include "app/screens/master/master_screen.h"

#include "app/screens/master/master_console_page.h"
#include "app/screens/master/queued_device_notifier.h"
#include "app/screens/operator/operator_screen.h"
#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/theme/zembra_theme.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

const QString controlPermission = QStringLiteral("control");

// The tenant and role of the ID token's claims; the permissions, which the claims do not carry,
// from the backend's member record. The record must be of the claims' tenant.
QCoro::Task<MasterScreen::Member> loadSignedInMember(FirebaseAuth& auth, ZembraMasterApi& api)
{
    const std::optional<IdTokenResult> token = co_await auth.idTokenResult();
    if (!token) {
        throw StateError(QStringLiteral("Accedi a Zembra Host per continuare."));
    }
    const QString tenantId = json::text(token->claims, "zembraTenantId");
    if (tenantId.isEmpty()) {
        throw StateError(QStringLiteral("L'account non appartiene a nessun tenant."));
    }
    const QString email = json::text(token->claims, "email");
    const Json record = co_await api.getMember(tenantId);
    if (json::text(record, "tenantId") != tenantId) {
        throw StateError(QStringLiteral("Profilo del membro non valido."));
    }
    QStringList permissions;
    if (const Json* listed = json::member(record, "permissions"); listed && listed->is_array()) {
        for (const Json& permission : *listed) {
            if (permission.is_string()) {
                permissions << QString::fromStdString(permission.get<std::string>());
            }
        }
    }
    const QString role = json::text(record, "role", json::text(token->claims, "zembraRole"));
    co_return MasterScreen::Member{
        .tenantId = tenantId,
        .memberRole = role.isEmpty() ? std::nullopt : std::optional<QString>(role),
        .permissions = permissions,
        .email = json::text(record, "email", email),
        .tenantName = json::text(record, "tenantName", tenantId),
    };
}

// A workspace as a page over the console, with the way back to the console's page (where the
// member signs out) above it.
QWidget* workspacePage(OperatorWorkspaceScreen* workspace, QStackedWidget* pages)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QFrame;
    bar->setProperty("appBar", true);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 2, 8, 2);
    auto* backButton = new QToolButton;
    backButton->setObjectName(QStringLiteral("backToConsole"));
    backButton->setIcon(page->style()->standardIcon(QStyle::SP_ArrowBack));
    backButton->setText(QStringLiteral("Console"));
    backButton->setToolTip(QStringLiteral("Torna alla console"));
    backButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    backButton->setAutoRaise(true);
    backButton->setFocusPolicy(Qt::TabFocus);
    // Later: the button is the page's own.
    QObject::connect(backButton, &QToolButton::clicked, page, [page, pages] {
        pages->removeWidget(page);
        page->deleteLater();
    });
    barLayout->addWidget(backButton);
    barLayout->addStretch(1);
    layout->addWidget(new ZembraThemeScope({.child = bar}));
    // The workspace takes the height the bar leaves; its own minimum would push the page past a
    // maximised window's bottom edge and cut the remote picture.
    workspace->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    layout->addWidget(workspace, 1);
    return page;
}

}  // namespace

MasterScreen::MasterScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _auth(_options.auth)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _pages = new QStackedWidget;
    // The console's own page; the workspaces are pushed over it.
    _page = new MasterConsolePage({
        .onOpenWorkspace = [this] { _openViewer(std::nullopt, std::nullopt); },
        .onRetry = [this] { loadMember(); },
        .onSignOut = _options.onSignOut,
    });
    _pages->addWidget(_page);
    layout->addWidget(_pages);
    _installChatHandler();
    const std::shared_ptr<bool> alive = _alive;
    ZembraWindowsNotifications::instance().setConnectHandler([this, alive](const QString& deviceId) {
        if (*alive) {
            _connectToQueuedDevice(deviceId);
        }
    });
}

MasterScreen::~MasterScreen()
{
    *_alive = false;
    ZembraWindowsNotifications::instance().clearChatHandler(_chatHandlerToken);
    ZembraWindowsNotifications::instance().setConnectHandler({});
    _queueNotifier.reset();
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
    _page->showMember({.email = member.email,
                       .tenantName = member.tenantName,
                       .role = _memberRole.value_or(QString()),
                       .mayControl = _mayControl()});
    _queueNotifier.reset();
    if (_tenantId && _mayControl()) {
        _queueNotifier = std::make_unique<QueuedDeviceNotifier>(QueuedDeviceNotifier::Options{
            .api = &_api(),
            .tenantId = *_tenantId,
            .isShown = [this](const QString&) { return _showsQueue(); },
        });
        connect(_queueNotifier.get(), &QueuedDeviceNotifier::queueChanged, this,
                [this] { _page->showQueue(_queueNotifier->waiting()); });
    }
    if (!_tenantId) {
        return;
    }
    // Kept while the console was not ready; without "control" the device is dropped and the chat
    // stays kept.
    if (std::optional<QString> deviceId = std::exchange(_pendingQueuedDeviceId, std::nullopt)) {
        _connectToQueuedDevice(*deviceId);
    }
    if (_pendingChatPayload && _mayControl()) {
        const QString payload = *_pendingChatPayload;
        _openChatFromNotification(payload);
    }
}

QCoro::Task<void> MasterScreen::loadMember()
{
    if (_loadingMember || !_auth) {
        co_return;
    }
    _loadingMember = true;
    _page->showLoading();
    const std::shared_ptr<bool> alive = _alive;
    std::optional<Member> member;
    QString failure;
    try {
        member = co_await loadSignedInMember(*_auth, _api());
    } catch (const std::exception& error) {
        failure = QStringLiteral("Profilo non disponibile: ") + errorText(error);
    }
    if (!*alive) {
        co_return;
    }
    _loadingMember = false;
    if (!member) {
        _page->showLoadError(failure);
        co_return;
    }
    setMember(std::move(*member));
}

void MasterScreen::setNotice(const QString& text)
{
    _page->setNotice(text);
}

bool MasterScreen::_showsQueue() const
{
    OperatorWorkspaceScreen* shown = workspace();
    if (!shown) {
        return false;
    }
    const auto* tab = qobject_cast<const OperatorScreen*>(shown->tabScreen(shown->selectedIndex()));
    return tab && !tab->sessionId();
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
    return _pages->count() > 1 ? _pages->widget(_pages->count() - 1)->findChild<OperatorWorkspaceScreen*>() : nullptr;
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
    _pages->addWidget(workspacePage(workspace, _pages));
    _pages->setCurrentIndex(_pages->count() - 1);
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
