#include "app/screens/operator/operator_workspace_screen.h"

#include "app/screens/operator/operator_screen.h"
#include "app/screens/operator/plain_tool_tip.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/theme/zembra_theme.h"
#include "app/widgets/zembra_icons.h"
#include "platform/errors/errors.h"
#include "platform/window/window_manager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

// Below this width the title gives the tab strip more room.
constexpr int narrowTitleBarWidth = 600;
constexpr int wideTitleWidth = 190;
constexpr int narrowTitleWidth = 132;

// A tab title is plain text: an "&" in a host name must not become a keyboard mnemonic.
QString withoutMnemonic(const QString& text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

PeerFilePartLedger& consolePartFiles()
{
    static PeerFilePartLedger ledger = [] {
        PeerFilePartLedger kept(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                QStringLiteral("/zembra/console-part-files.json"));
        kept.sweep();
        return kept;
    }();
    return ledger;
}

OperatorWorkspaceScreen::OperatorWorkspaceScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options))
{
    if (!_options.session.partFiles) {
        _options.session.partFiles = &consolePartFiles();
    }
    if (!_options.createScreen) {
        _options.createScreen = [](OperatorScreenOptions screenOptions) -> OperatorWorkspaceTabScreen* {
            return new OperatorScreen(std::move(screenOptions));
        };
    }

    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    auto* titleBar = new QWidget;
    titleBar->setObjectName(QStringLiteral("operatorWorkspaceTitleBar"));
    auto* titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(12, 0, 4, 0);
    _title = new QLabel(QStringLiteral("Controllo remoto"));
    _title->setTextFormat(Qt::PlainText);
    _title->setFixedWidth(wideTitleWidth);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    _title->setFont(titleFont);
    titleLayout->addWidget(_title);

    _tabBar = new QTabBar;
    _tabBar->setObjectName(QStringLiteral("operatorWorkspaceTabs"));
    _tabBar->setExpanding(false);
    _tabBar->setElideMode(Qt::ElideRight);
    _tabBar->setUsesScrollButtons(true);
    _tabBar->setDrawBase(false);
    _tabBar->setIconSize(QSize(18, 18));
    titleLayout->addWidget(_tabBar, 1);

    _newTabButton = new QToolButton;
    _newTabButton->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::add));
    _newTabButton->setToolTip(QStringLiteral("Nuova scheda"));
    _newTabButton->setAccessibleName(QStringLiteral("Nuova scheda"));
    _newTabButton->setAutoRaise(true);
    titleLayout->addWidget(_newTabButton);
    connect(_newTabButton, &QToolButton::clicked, this, [this] { addTab(); });
    pageLayout->addWidget(titleBar);

    _body = new QStackedWidget;
    pageLayout->addWidget(_body, 1);

    connect(_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        if (index < 0 || index == _selectedIndex) {
            return;
        }
        _takeFocusAway();
        _selectedIndex = index;
        _body->setCurrentIndex(index);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scope = new ZembraThemeScope({.child = page});
    layout->addWidget(scope);
    const ThemeDescription theme = ZembraTheme::lightWithAccent(ZembraTheme::accentNotifier().value());
    _tabBar->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 150px; max-width: 230px; height: 42px; "
                                          "padding: 0 6px; border: none; border-bottom: 2px solid transparent; }"
                                          "QTabBar::tab:selected { background: %1; border-bottom: 2px solid %2; }")
                               .arg(theme.cardColor.name(), theme.primary.name()));

    _createTab(_options.kind, _options.initialDeviceId, _options.initialChatNotificationPayload);
    [](std::shared_ptr<WindowSnapshot> snapshot) -> QCoro::Task<void> {
        co_await _captureInitialWindow(snapshot);
        snapshot->ready.complete();
    }(_snapshot);
}

OperatorWorkspaceScreen::~OperatorWorkspaceScreen()
{
    *_alive = false;
    _restoreInitialWindow(_snapshot);
    if (_options.onClosed) {
        QTimer::singleShot(0, _options.onClosed);
    }
}

QCoro::Task<void> OperatorWorkspaceScreen::windowSnapshotReady()
{
    const Completer<void> ready = _snapshot->ready;
    co_await ready;
}

void OperatorWorkspaceScreen::_createTab(const QString& kind, std::optional<QString> initialDeviceId,
                                         std::optional<QString> initialChatNotificationPayload)
{
    Tab tab{.id = _nextTabId++,
            .kind = kind,
            .initialDeviceId = std::move(initialDeviceId),
            .initialChatNotificationPayload = std::move(initialChatNotificationPayload)};
    const int tabId = tab.id;
    std::weak_ptr<bool> alive = _alive;
    tab.screen = _options.createScreen({
        .masterApi = _options.masterApi,
        .tenantId = _options.tenantId,
        .initialDeviceId = tab.initialDeviceId,
        .initialChatNotificationPayload = tab.initialChatNotificationPayload,
        .kind = tab.kind,
        .canManageDevices = _options.canManageDevices,
        .onSessionChanged =
            [this, alive, tabId](const std::optional<QString>& name) {
                if (alive.lock()) {
                    _onTabSessionChanged(tabId, name);
                }
            },
        .session = _options.session,
    });
    _tabs.push_back(std::move(tab));
    const int index = int(_tabs.size()) - 1;
    OperatorWorkspaceTabScreen* screen = _tabs.back().screen;
    _body->addWidget(screen);

    const QSignalBlocker blocker(_tabBar);
    _tabBar->addTab(QString());
    auto* close = new QToolButton;
    close->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::close));
    close->setIconSize(QSize(14, 14));
    close->setToolTip(QStringLiteral("Chiudi scheda"));
    close->setAccessibleName(QStringLiteral("Chiudi scheda"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, [this, tabId] {
        if (const int at = _indexOfTab(tabId); at >= 0) {
            closeTab(at);
        }
    });
    _tabBar->setTabButton(index, QTabBar::RightSide, close);
    connect(screen, &OperatorWorkspaceTabScreen::connectingChanged, this, [this, tabId] {
        if (const int at = _indexOfTab(tabId); at >= 0) {
            _refreshTab(at);
        }
    });
    _refreshTab(index);
}

QString OperatorWorkspaceScreen::_tabTitle(const Tab& tab) const
{
    if (tab.hostDisplayName && !tab.hostDisplayName->isEmpty()) {
        return *tab.hostDisplayName;
    }
    return tab.kind == QStringLiteral("system_agent") ? QStringLiteral("Nuovo Agent") : QStringLiteral("Nuovo QS");
}

QString OperatorWorkspaceScreen::tabTitle(int index) const
{
    return index >= 0 && index < tabCount() ? _tabTitle(_tabs[std::size_t(index)]) : QString();
}

OperatorWorkspaceTabScreen* OperatorWorkspaceScreen::tabScreen(int index) const
{
    return index >= 0 && index < tabCount() ? _tabs[std::size_t(index)].screen.data() : nullptr;
}

bool OperatorWorkspaceScreen::isCloseEnabled(int index) const
{
    OperatorWorkspaceTabScreen* screen = tabScreen(index);
    return !screen || !screen->isConnecting();
}

int OperatorWorkspaceScreen::_indexOfTab(int id) const
{
    for (std::size_t i = 0; i < _tabs.size(); ++i) {
        if (_tabs[i].id == id) {
            return int(i);
        }
    }
    return -1;
}

void OperatorWorkspaceScreen::_refreshTab(int index)
{
    const Tab& tab = _tabs[std::size_t(index)];
    _tabBar->setTabText(index, withoutMnemonic(_tabTitle(tab)));
    _tabBar->setTabToolTip(index, plainToolTip(_tabTitle(tab)));
    _tabBar->setTabIcon(index, ZembraIcons::icon(tab.kind == QStringLiteral("system_agent")
                                                     ? ZembraIcons::Symbol::chip
                                                     : ZembraIcons::Symbol::supportAgent));
    if (QWidget* close = _tabBar->tabButton(index, QTabBar::RightSide)) {
        close->setEnabled(isCloseEnabled(index));
    }
}

void OperatorWorkspaceScreen::_takeFocusAway()
{
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focused->clearFocus();
    }
}

void OperatorWorkspaceScreen::addTab()
{
    _takeFocusAway();
    _createTab(_options.kind, std::nullopt, std::nullopt);
    selectTab(tabCount() - 1);
}

void OperatorWorkspaceScreen::selectTab(int index)
{
    if (index == _selectedIndex || index < 0 || index >= tabCount()) {
        return;
    }
    _tabBar->setCurrentIndex(index);
}

QCoro::Task<void> OperatorWorkspaceScreen::closeTab(int index)
{
    if (index < 0 || index >= tabCount()) {
        co_return;
    }
    // The index is only good until the first wait: look the tab up again by its id afterwards.
    const int tabId = _tabs[std::size_t(index)].id;
    QPointer<OperatorWorkspaceTabScreen> screen = _tabs[std::size_t(index)].screen;
    if (screen && screen->isConnecting()) {
        co_return;
    }
    std::weak_ptr<bool> alive = _alive;
    if (screen) {
        co_await screen->endSession();
    }
    if (!alive.lock()) {
        co_return;
    }
    const int at = _indexOfTab(tabId);
    if (at < 0 || tabCount() <= 1) {
        co_return;
    }
    _takeFocusAway();
    int selected = _selectedIndex;
    if (at < selected) {
        --selected;
    } else if (selected > tabCount() - 2) {
        selected = tabCount() - 2;
    }
    OperatorWorkspaceTabScreen* removed = _tabs[std::size_t(at)].screen;
    _tabs.erase(_tabs.begin() + at);
    {
        const QSignalBlocker blocker(_tabBar);
        _tabBar->removeTab(at);
        _selectedIndex = selected;
        _tabBar->setCurrentIndex(selected);
    }
    if (removed) {
        _body->removeWidget(removed);
        removed->deleteLater();
    }
    _body->setCurrentIndex(selected);
    co_await _syncWindowToActiveSessions();
}

void OperatorWorkspaceScreen::_onTabSessionChanged(int tabId, const std::optional<QString>& hostDisplayName)
{
    const int index = _indexOfTab(tabId);
    if (index < 0) {
        return;
    }
    _tabs[std::size_t(index)].hostDisplayName = hostDisplayName;
    _refreshTab(index);
    _syncWindowToActiveSessions();
}

void OperatorWorkspaceScreen::resizeEvent(QResizeEvent* event)
{
    _title->setFixedWidth(event->size().width() >= narrowTitleBarWidth ? wideTitleWidth : narrowTitleWidth);
    QWidget::resizeEvent(event);
}

QCoro::Task<void> OperatorWorkspaceScreen::_captureInitialWindow(std::shared_ptr<WindowSnapshot> snapshot)
{
    try {
        WindowManager& window = WindowManager::instance();
        snapshot->wasFullScreen = co_await window.isFullScreen();
        snapshot->wasMaximized = co_await window.isMaximized();
        if (!snapshot->wasFullScreen && !snapshot->wasMaximized) {
            snapshot->initialSize = co_await window.getSize();
            snapshot->initialPosition = co_await window.getPosition();
        }
        snapshot->taken = true;
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra window snapshot failed: ") + errorText(error));
    }
}

QCoro::Task<void> OperatorWorkspaceScreen::_syncWindowToActiveSessions()
{
    std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<WindowSnapshot> snapshot = _snapshot;
    co_await snapshot->ready;
    if (!alive.lock() || !snapshot->taken) {
        co_return;
    }
    const bool wanted = std::any_of(_tabs.begin(), _tabs.end(), [](const Tab& tab) { return tab.hostDisplayName.has_value(); });
    if (wanted == snapshot->maximizedForSessions) {
        co_return;
    }
    if (!wanted) {
        QCoro::Task<void> restore = _restoreInitialWindow(snapshot);
        co_await std::move(restore);
        co_return;
    }
    // Set before the window calls, so an overlapping synchronisation does not maximise twice.
    snapshot->maximizedForSessions = true;
    try {
        WindowManager& window = WindowManager::instance();
        if (co_await window.isFullScreen()) {
            co_await window.setFullScreen(false);
        }
        co_await window.maximize();
    } catch (const std::exception& error) {
        snapshot->maximizedForSessions = false;
        ZembraDiagnostics::print(QStringLiteral("Zembra viewer window maximize failed: ") + errorText(error));
    }
}

QCoro::Task<void> OperatorWorkspaceScreen::_restoreInitialWindow(std::shared_ptr<WindowSnapshot> snapshot)
{
    co_await snapshot->ready;
    if (!snapshot->taken || !snapshot->maximizedForSessions) {
        co_return;
    }
    snapshot->maximizedForSessions = false;
    try {
        WindowManager& window = WindowManager::instance();
        if (co_await window.isFullScreen()) {
            co_await window.setFullScreen(false);
        }
        if (snapshot->wasMaximized) {
            co_await window.maximize();
        } else {
            if (co_await window.isMaximized()) {
                co_await window.unmaximize();
            }
            if (snapshot->initialSize) {
                co_await window.setSize(*snapshot->initialSize);
            }
            if (snapshot->initialPosition) {
                co_await window.setPosition(*snapshot->initialPosition);
            }
        }
        if (snapshot->wasFullScreen) {
            co_await window.setFullScreen(true);
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra viewer window restore failed: ") + errorText(error));
    }
}

}  // namespace zembra
