#pragma once

#include "app/screens/operator/operator_screen_options.h"
#include "platform/async/completer.h"

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

class QLabel;
class QStackedWidget;
class QTabBar;
class QToolButton;

namespace zembra {

// What the workspace needs of a tab's operator screen.
class OperatorWorkspaceTabScreen : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // From "Connetti" until the viewer has started; such a tab cannot be closed.
    virtual bool isConnecting() const = 0;
    virtual QCoro::Task<void> endSession() = 0;

Q_SIGNALS:
    // The tab's close button follows it.
    void connectingChanged();
};

// The technician's workspace: a bar of tabs, each one operator screen with its own host list and at
// most one session, all kept alive while one is shown. The window is maximised while any tab has a
// session and put back as it was when none has one and when the workspace closes.
class OperatorWorkspaceScreen : public QWidget {
    Q_OBJECT

public:
    using ScreenFactory = std::function<OperatorWorkspaceTabScreen*(OperatorScreenOptions)>;

    struct Options {
        ZembraMasterApi* masterApi = nullptr;  // borrowed from the master console
        QString tenantId{};
        std::optional<QString> initialDeviceId{};
        std::optional<QString> initialChatNotificationPayload{};
        std::function<void()> onClosed{};
        QString kind = QStringLiteral("quick_support");
        bool canManageDevices = false;
        // Makes a tab's screen; the operator screen when empty.
        ScreenFactory createScreen{};
        OperatorSessionSettings session{};
    };

    explicit OperatorWorkspaceScreen(Options options, QWidget* parent = nullptr);
    ~OperatorWorkspaceScreen() override;

    int tabCount() const { return int(_tabs.size()); }
    int selectedIndex() const { return _selectedIndex; }
    QString tabTitle(int index) const;
    OperatorWorkspaceTabScreen* tabScreen(int index) const;
    bool isCloseEnabled(int index) const;
    QTabBar* tabBar() const { return _tabBar; }
    // Completes once the window state at opening has been read (successfully or not).
    QCoro::Task<void> windowSnapshotReady();

    void addTab();
    void selectTab(int index);
    QCoro::Task<void> closeTab(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Tab {
        int id = 0;
        QString kind{};
        std::optional<QString> initialDeviceId{};
        std::optional<QString> initialChatNotificationPayload{};
        QPointer<OperatorWorkspaceTabScreen> screen{};
        std::optional<QString> hostDisplayName{};
    };

    // What the window looked like at opening; shared with the restore that outlives the workspace.
    struct WindowSnapshot {
        Completer<void> ready{};
        bool taken = false;
        bool wasFullScreen = false;
        bool wasMaximized = false;
        std::optional<QSize> initialSize{};
        std::optional<QPoint> initialPosition{};
        bool maximizedForSessions = false;
    };

    void _createTab(const QString& kind, std::optional<QString> initialDeviceId,
                    std::optional<QString> initialChatNotificationPayload);
    QString _tabTitle(const Tab& tab) const;
    int _indexOfTab(int id) const;
    void _refreshTab(int index);
    void _onTabSessionChanged(int tabId, const std::optional<QString>& hostDisplayName);
    void _takeFocusAway();
    static QCoro::Task<void> _captureInitialWindow(std::shared_ptr<WindowSnapshot> snapshot);
    QCoro::Task<void> _syncWindowToActiveSessions();
    static QCoro::Task<void> _restoreInitialWindow(std::shared_ptr<WindowSnapshot> snapshot);

    Options _options;
    std::vector<Tab> _tabs;
    int _nextTabId = 0;
    int _selectedIndex = 0;
    std::shared_ptr<WindowSnapshot> _snapshot = std::make_shared<WindowSnapshot>();
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLabel* _title = nullptr;
    QTabBar* _tabBar = nullptr;
    QToolButton* _newTabButton = nullptr;
    QStackedWidget* _body = nullptr;
};

}  // namespace zembra
