#include "app/screens/operator/operator_remote_toolbar.h"

#include "app/screens/operator/operator_screen.h"
#include "app/screens/operator/plain_tool_tip.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/zembra_icons.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>

namespace zembra {

namespace {

// Below this width the toolbar packs its texts tighter.
constexpr int narrowToolbarWidth = 680;

QString routeLabel(IceTransportRoute route)
{
    switch (route) {
    case IceTransportRoute::checking: return QStringLiteral("Rilevamento ICE…");
    case IceTransportRoute::direct: return QStringLiteral("Diretto");
    case IceTransportRoute::stun: return QStringLiteral("STUN / P2P");
    case IceTransportRoute::turn: return QStringLiteral("TURN relay");
    }
    return {};
}

QString orDash(const std::optional<int>& value)
{
    return value ? QString::number(*value) : QStringLiteral("—");
}

QString withoutMnemonic(const QString& text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QToolButton* toolButton(ZembraIcons::Symbol symbol, const QString& tooltip)
{
    auto* button = new QToolButton;
    button->setIcon(ZembraIcons::icon(symbol));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    return button;
}

void setElided(QLabel* label, const QString& text, int width)
{
    label->setFixedWidth(width);
    label->setText(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, width));
    label->setToolTip(plainToolTip(text));
}

}  // namespace

OperatorRemoteToolbar::OperatorRemoteToolbar(OperatorScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen)
{
    setObjectName(QStringLiteral("remoteToolbar"));
    _flow = new FlowLayout(this, 8);
    _flow->setContentsMargins(10, 6, 10, 6);

    _dot = new QLabel;
    _dot->setFixedSize(10, 10);
    _flow->addWidget(_dot);
    _statusText = new QLabel;
    _statusText->setObjectName(QStringLiteral("remoteStatus"));
    _statusText->setTextFormat(Qt::PlainText);
    _flow->addWidget(_statusText);

    _end = new QPushButton(ZembraIcons::icon(ZembraIcons::Symbol::callEnd, Qt::white), QStringLiteral("Termina"));
    _end->setObjectName(QStringLiteral("endSession"));
    _end->setStyleSheet(QStringLiteral("QPushButton#endSession { background: #B3261E; color: white; border-radius: 16px; "
                                       "padding: 6px 14px; } QPushButton#endSession:disabled { background: #E6B8B5; }"));
    connect(_end, &QPushButton::clicked, this, [this] { _screen._endSession(); });
    _flow->addWidget(_end);

    _quality = new QToolButton;
    _quality->setToolTip(QStringLiteral("Profilo di qualità dello schermo remoto"));
    _quality->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _quality->setPopupMode(QToolButton::InstantPopup);
    _quality->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::highQuality));
    _qualityMenu = new QMenu(_quality);
    _quality->setMenu(_qualityMenu);
    _flow->addWidget(_quality);

    _stats = toolButton(ZembraIcons::Symbol::monitorHeart, QString());
    _flow->addWidget(_stats);

    _hostName = new QLabel;
    _hostName->setTextFormat(Qt::PlainText);
    _flow->addWidget(_hostName);

    _chatSlot = new QWidget;
    auto* chatLayout = new QHBoxLayout(_chatSlot);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    _flow->addWidget(_chatSlot);

    _sendFile = toolButton(ZembraIcons::Symbol::attach, QStringLiteral("Invia file al dispositivo remoto"));
    connect(_sendFile, &QToolButton::clicked, this, [this] { _screen._sendFileToRemote(); });
    _flow->addWidget(_sendFile);
    _requestFile = toolButton(ZembraIcons::Symbol::download, QStringLiteral("Ricevi file dal dispositivo remoto"));
    connect(_requestFile, &QToolButton::clicked, this, [this] { _screen._requestFileFromRemote(); });
    _flow->addWidget(_requestFile);

    _transfer = new QWidget;
    _transfer->setFixedWidth(150);
    auto* transferLayout = new QVBoxLayout(_transfer);
    transferLayout->setContentsMargins(0, 0, 0, 0);
    transferLayout->setSpacing(2);
    _transferLabel = new QLabel;
    _transferLabel->setTextFormat(Qt::PlainText);
    QFont small = _transferLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    _transferLabel->setFont(small);
    transferLayout->addWidget(_transferLabel);
    _transferBar = new QProgressBar;
    _transferBar->setTextVisible(false);
    _transferBar->setFixedHeight(3);
    transferLayout->addWidget(_transferBar);
    _flow->addWidget(_transfer);

    _view = toolButton(ZembraIcons::Symbol::fitScreen, QStringLiteral("Visualizzazione e zoom"));
    _view->setPopupMode(QToolButton::InstantPopup);
    _viewMenu = new QMenu(_view);
    connect(_viewMenu->addAction(QStringLiteral("Riduci zoom")), &QAction::triggered, this,
            [this] { _screen._changeViewerScale(0.8333333333333334); });
    connect(_viewMenu->addAction(QStringLiteral("Adatta allo schermo")), &QAction::triggered, this,
            [this] { _screen._fitViewerToScreen(); });
    connect(_viewMenu->addAction(QStringLiteral("Aumenta zoom")), &QAction::triggered, this,
            [this] { _screen._changeViewerScale(1.2); });
    _viewMenu->addSeparator();
    connect(_viewMenu->addAction(QStringLiteral("Adatta alla finestra")), &QAction::triggered, this,
            [this] { _screen._fitRemoteToWindow(); });
    _fullScreenAction = _viewMenu->addAction(QStringLiteral("Schermo intero"));
    connect(_fullScreenAction, &QAction::triggered, this, [this] { _screen._toggleFullScreen(); });
    _view->setMenu(_viewMenu);
    _flow->addWidget(_view);

    _monitor = toolButton(ZembraIcons::Symbol::monitor, QStringLiteral("Schermo remoto"));
    _monitor->setPopupMode(QToolButton::InstantPopup);
    _monitorMenu = new QMenu(_monitor);
    _monitor->setMenu(_monitorMenu);
    _flow->addWidget(_monitor);
    _buildReverseControls();

    _iceSelector = new QWidget;
    auto* iceLayout = new QHBoxLayout(_iceSelector);
    iceLayout->setContentsMargins(0, 0, 0, 0);
    iceLayout->setSpacing(0);
    _iceGroup = new QButtonGroup(this);
    _iceGroup->setExclusive(true);
    const std::pair<const char*, IceTransportMode> segments[] = {
        {"Auto", IceTransportMode::automatic}, {"STUN", IceTransportMode::stun}, {"TURN", IceTransportMode::turn}};
    for (const auto& [label, mode] : segments) {
        auto* segment = new QToolButton;
        segment->setText(QString::fromLatin1(label));
        segment->setObjectName(QStringLiteral("iceMode:") + name(mode));
        segment->setCheckable(true);
        segment->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid #79747E; padding: 3px 10px; }"
                                              "QToolButton:checked { background: #D0E4FF; }"));
        _iceGroup->addButton(segment, int(mode));
        iceLayout->addWidget(segment);
    }
    connect(_iceGroup, &QButtonGroup::idClicked, this, [this](int id) {
        _screen._selectIceTransportMode(IceTransportMode(id));
        refresh();
    });
    _flow->addWidget(_iceSelector);

    _tools = toolButton(ZembraIcons::Symbol::more, QStringLiteral("Altri strumenti"));
    _tools->setPopupMode(QToolButton::InstantPopup);
    _toolsMenu = new QMenu(_tools);
    _wallpaperAction = _toolsMenu->addAction(QString());
    connect(_wallpaperAction, &QAction::triggered, this, [this] { _screen._toggleRemoteWallpaper(); });
    connect(_toolsMenu->addAction(QStringLiteral("Minimizza finestra remota")), &QAction::triggered, this,
            [this] { _screen._minimizeHost(); });
    _toolsMenu->addSeparator();
    connect(_toolsMenu->addAction(QStringLiteral("PowerShell remoto")), &QAction::triggered, this,
            [this] { _screen._openRemotePowerShell(); });
    connect(_toolsMenu->addAction(QStringLiteral("Avvia EXE come amministratore")), &QAction::triggered, this,
            [this] { _screen._openElevatedExecutableDialog(); });
    _tools->setMenu(_toolsMenu);
    _flow->addWidget(_tools);

    _buildQualityMenu();
    refresh();
}

QAbstractButton* OperatorRemoteToolbar::iceSegment(int index) const
{
    return _iceGroup->button(index);
}

void OperatorRemoteToolbar::_buildQualityMenu()
{
    _qualityMenu->clear();
    for (DesktopVideoQualityPreset::Value value : DesktopVideoQualityPreset::values) {
        const DesktopVideoQualityPreset preset(value);
        auto* action = new QWidgetAction(_qualityMenu);
        auto* item = new QWidget;
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(12, 4, 12, 4);
        auto* check = new QLabel;
        check->setObjectName(QStringLiteral("check"));
        check->setFixedSize(18, 18);
        row->addWidget(check);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* label = new QLabel(preset.label());
        label->setTextFormat(Qt::PlainText);
        texts->addWidget(label);
        auto* range = new QLabel;
        range->setObjectName(QStringLiteral("range"));
        range->setTextFormat(Qt::PlainText);
        QFont small = range->font();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        range->setFont(small);
        texts->addWidget(range);
        row->addLayout(texts, 1);
        action->setDefaultWidget(item);
        action->setData(int(value));
        connect(action, &QAction::triggered, this, [this, preset] { _screen._selectDesktopVideoQuality(preset); });
        _qualityMenu->addAction(action);
    }
}

void OperatorRemoteToolbar::resizeEvent(QResizeEvent* event)
{
    const bool narrow = event->size().width() < narrowToolbarWidth;
    QWidget::resizeEvent(event);
    if (narrow != _narrow) {
        _narrow = narrow;
        refresh();
    }
}

void OperatorRemoteToolbar::_refreshChat()
{
    const QString target =
        _screen._sessionState == RemoteSessionState::connected ? _screen._sessionChatTarget() : QString();
    if (target == _chatTarget && (_chat || target.isEmpty())) {
        return;
    }
    _chatTarget = target;
    if (_chat) {
        _chat->deleteLater();
    }
    _chat = target.isEmpty() ? nullptr : _screen._buildSessionChatButton(_narrow);
    if (_chat) {
        _chatSlot->layout()->addWidget(_chat);
    }
    _chatSlot->setVisible(_chat != nullptr);
}

void OperatorRemoteToolbar::_fillMonitorMenu(QMenu* menu, QString& shown, const std::vector<ScreenMonitor>& monitors,
                                             int checkedIndex, ZembraIcons::Symbol symbol,
                                             std::function<void(int index)> choose)
{
    QString shows = QString::number(checkedIndex);
    for (const ScreenMonitor& monitor : monitors) {
        shows += QStringLiteral("|%1 %2 %3x%4").arg(QString::number(monitor.index), monitor.name,
                                                     QString::number(monitor.width), QString::number(monitor.height));
    }
    if (shows == shown) {
        return;
    }
    shown = shows;
    menu->clear();
    for (const ScreenMonitor& monitor : monitors) {
        QAction* action = menu->addAction(
            ZembraIcons::icon(monitor.index == checkedIndex ? ZembraIcons::Symbol::check : symbol),
            withoutMnemonic(monitor.name + QStringLiteral(" · ") + QString::number(monitor.width) + QStringLiteral("×") +
                            QString::number(monitor.height)));
        const int index = monitor.index;
        connect(action, &QAction::triggered, this, [choose, index] { choose(index); });
    }
}

void OperatorRemoteToolbar::_refreshMonitorMenu()
{
    _fillMonitorMenu(_monitorMenu, _monitorMenuShows, _screen._remoteMonitors, _screen._remoteMonitorIndex,
                     ZembraIcons::Symbol::monitor,
                     [this](int index) {
                         for (const ScreenMonitor& candidate : _screen._remoteMonitors) {
                             if (candidate.index == index) {
                                 _screen._selectRemoteMonitor(candidate);
                                 return;
                             }
                         }
                     });
}

void OperatorRemoteToolbar::refresh()
{
    const OperatorScreen& s = _screen;
    const bool connected = s._sessionState == RemoteSessionState::connected;
    _dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                            .arg(s._reconnecting ? QStringLiteral("#FB8C00") : QStringLiteral("#43A047")));
    QString status;
    if (s._reconnecting) {
        status = QStringLiteral("Riconnessione WebRTC…");
    } else if (s._reverseActive) {
        status = QStringLiteral("Schermo Master condiviso · ") + routeLabel(s._iceRoute);
    } else if (!s._lastFrame) {
        status = QStringLiteral("Connesso · ") + routeLabel(s._iceRoute);
    } else {
        status = QStringLiteral("Controllo remoto attivo · ") + routeLabel(s._iceRoute) + QStringLiteral(" · ") +
                 QString::number(s._lastFrame->width) + QStringLiteral("x") + QString::number(s._lastFrame->height);
    }
    setElided(_statusText, status, _narrow ? 150 : 190);
    _end->setEnabled(!s._endingSession);

    _quality->setVisible(connected);
    _quality->setText(s._desktopVideoQualityAvailable ? s._desktopVideoQuality.label() : QStringLiteral("Qualità n/d"));
    _quality->setEnabled(s._desktopVideoQualityAvailable && !s._changingDesktopVideoQuality);
    _quality->setIcon(ZembraIcons::icon(s._changingDesktopVideoQuality ? ZembraIcons::Symbol::refresh
                                                                       : ZembraIcons::Symbol::highQuality));
    for (QAction* action : _qualityMenu->actions()) {
        auto* widgetAction = qobject_cast<QWidgetAction*>(action);
        const DesktopVideoQualityPreset preset(DesktopVideoQualityPreset::Value(action->data().toInt()));
        QWidget* item = widgetAction->defaultWidget();
        item->findChild<QLabel*>(QStringLiteral("range"))
            ->setText(s._screenStream ? preset.rangeText() : QStringLiteral("Profilo JPEG"));
        item->findChild<QLabel*>(QStringLiteral("check"))
            ->setPixmap(preset == s._desktopVideoQuality ? ZembraIcons::icon(ZembraIcons::Symbol::check).pixmap(18, 18)
                                                         : QPixmap());
    }

    _stats->setVisible(s._desktopVideoStats.has_value());
    if (s._desktopVideoStats) {
        const DesktopVideoStats& stats = *s._desktopVideoStats;
        _stats->setToolTip(plainToolTip(
            QStringLiteral("Statistiche video in uscita dal QS: ") + orDash(stats.frameWidth) + QStringLiteral("x") +
            orDash(stats.frameHeight) + QStringLiteral(" · ") + orDash(stats.bitrateKbps) + QStringLiteral(" kbps · ") +
            stats.codec.value_or(QStringLiteral("codec n/d")) + QStringLiteral(" · ") +
            stats.encoderImplementation.value_or(QStringLiteral("encoder n/d"))));
    }

    _hostName->setVisible(s._sessionHostName.has_value());
    if (s._sessionHostName) {
        setElided(_hostName, *s._sessionHostName, _narrow ? 100 : 150);
    }

    _refreshChat();
    const bool filesEnabled = s._fileChannelReady && !s._sendingFile;
    _sendFile->setVisible(connected);
    _requestFile->setVisible(connected);
    _sendFile->setEnabled(filesEnabled);
    _requestFile->setEnabled(filesEnabled);
    _sendFile->setIcon(ZembraIcons::icon(s._sendingFile ? ZembraIcons::Symbol::refresh : ZembraIcons::Symbol::attach));
    const bool transferShown = connected && s._fileTransferProgress &&
                               (s._fileTransferProgress->phase == FileTransferPhase::waitingForApproval ||
                                s._fileTransferProgress->phase == FileTransferPhase::transferring);
    _transfer->setVisible(transferShown);
    if (transferShown) {
        const FileTransferProgress& progress = *s._fileTransferProgress;
        if (progress.phase == FileTransferPhase::waitingForApproval) {
            _transferLabel->setText(QStringLiteral("In attesa di consenso"));
            _transferBar->setRange(0, 0);
        } else {
            const int percent = int(std::lround(progress.fraction() * 100));
            _transferLabel->setText(QFontMetrics(_transferLabel->font())
                                        .elidedText(QString::number(percent) + QStringLiteral("% · ") + progress.name,
                                                    Qt::ElideRight, 150));
            _transferBar->setRange(0, 1000);
            _transferBar->setValue(int(std::lround(progress.fraction() * 1000)));
        }
    }

    _fullScreenAction->setText(s._fullScreen ? QStringLiteral("Esci da schermo intero") : QStringLiteral("Schermo intero"));

    _monitor->setVisible(s._remoteMonitors.size() > 1);
    _monitor->setEnabled(connected && !s._reverseActive && !s._monitorSwitching);
    _monitor->setIcon(ZembraIcons::icon(s._monitorSwitching ? ZembraIcons::Symbol::refresh : ZembraIcons::Symbol::monitor));
    _refreshMonitorMenu();
    _refreshReverseControls();

    const IceTransportMode shown = s._manualIceMode ? s._iceMode : IceTransportMode::automatic;
    if (QAbstractButton* segment = _iceGroup->button(int(shown))) {
        segment->setChecked(true);
    }
    _iceGroup->button(int(IceTransportMode::turn))->setEnabled(s._viewer != nullptr);
    _iceSelector->setEnabled(connected && !s._changingIceMode);
    _iceSelector->setToolTip(s._viewer ? QStringLiteral("Auto usa STUN/P2P e ricorre a TURN relay se necessario")
                                       : QStringLiteral("TURN non configurato in questa build"));

    _wallpaperAction->setVisible(s._remoteWallpaperControl);
    _wallpaperAction->setText(s._remoteWallpaperVisible ? QStringLiteral("Nascondi sfondo remoto")
                                                        : QStringLiteral("Mostra sfondo remoto"));
    _flow->invalidate();
}

}  // namespace zembra
