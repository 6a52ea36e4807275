#pragma once

#include "app/services/link/zembra_link_types.h"
#include "app/widgets/zembra_icons.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace zembra {

class BusySpinner;
class FlowLayout;
class OperatorScreen;

// The remote view's toolbar: status and route, "Termina", quality, statistics, host name, chat,
// files, view and zoom, monitor, ICE mode and the tools menu. Its controls stay in place (an open
// menu survives the statistics arriving every second) and follow the screen at each `refresh`.
class OperatorRemoteToolbar : public QWidget {
    Q_OBJECT

public:
    explicit OperatorRemoteToolbar(OperatorScreen& screen, QWidget* parent = nullptr);

    void refresh();

    QLabel* statusText() const { return _statusText; }
    QPushButton* endButton() const { return _end; }
    QToolButton* qualityButton() const { return _quality; }
    QMenu* qualityMenu() const { return _qualityMenu; }
    QToolButton* statsButton() const { return _stats; }
    QLabel* hostName() const { return _hostName; }
    QWidget* chatButton() const { return _chat; }
    QToolButton* sendFileButton() const { return _sendFile; }
    QToolButton* requestFileButton() const { return _requestFile; }
    QLabel* transferLabel() const { return _transferLabel; }
    QToolButton* viewButton() const { return _view; }
    QMenu* viewMenu() const { return _viewMenu; }
    QToolButton* monitorButton() const { return _monitor; }
    QToolButton* reverseMonitorButton() const { return _reverseMonitor; }
    QToolButton* reverseButton() const { return _reverse; }
    QMenu* reverseMenu() const { return _reverseMenu; }
    QAbstractButton* iceSegment(int index) const;
    QToolButton* toolsButton() const { return _tools; }
    QMenu* toolsMenu() const { return _toolsMenu; }
    bool isNarrow() const { return _narrow; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _buildQualityMenu();
    void _refreshMonitorMenu();
    // One item per monitor, the one at `checkedIndex` checked; `choose` gets the chosen index. The
    // items are made again only when what they show changed (`shown`), so an open menu stays put.
    void _fillMonitorMenu(QMenu* menu, QString& shown, const std::vector<ScreenMonitor>& monitors, int checkedIndex,
                          ZembraIcons::Symbol symbol, std::function<void(int index)> choose);
    void _refreshChat();
    // "Inverti ruoli" and the monitor the technician shares.
    void _buildReverseControls();
    void _refreshReverseControls();

    OperatorScreen& _screen;
    FlowLayout* _flow = nullptr;
    bool _narrow = false;
    QLabel* _dot = nullptr;
    QLabel* _statusText = nullptr;
    QString _statusFull;
    QPushButton* _end = nullptr;
    QToolButton* _quality = nullptr;
    QMenu* _qualityMenu = nullptr;
    QToolButton* _stats = nullptr;
    QLabel* _hostName = nullptr;
    QString _hostNameFull;
    QPointer<QWidget> _chat;
    QString _chatTarget;
    QWidget* _chatSlot = nullptr;
    QToolButton* _sendFile = nullptr;
    QToolButton* _requestFile = nullptr;
    QWidget* _transfer = nullptr;
    QLabel* _transferLabel = nullptr;
    QProgressBar* _transferBar = nullptr;
    QToolButton* _view = nullptr;
    QMenu* _viewMenu = nullptr;
    QAction* _fullScreenAction = nullptr;
    QToolButton* _monitor = nullptr;
    QMenu* _monitorMenu = nullptr;
    QString _monitorMenuShows;
    QToolButton* _reverseMonitor = nullptr;
    QMenu* _reverseMonitorMenu = nullptr;
    QString _reverseMonitorMenuShows;
    QToolButton* _reverse = nullptr;
    QMenu* _reverseMenu = nullptr;
    QAction* _reverseScreenAction = nullptr;
    QAction* _reverseInputNote = nullptr;
    QWidget* _iceSelector = nullptr;
    QButtonGroup* _iceGroup = nullptr;
    QToolButton* _tools = nullptr;
    QMenu* _toolsMenu = nullptr;
    QAction* _wallpaperAction = nullptr;
};

}  // namespace zembra
