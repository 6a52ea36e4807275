// The toolbar's reverse entries: the menu "Inverti ruoli" and the monitor that the technician shares
// on the native path.

#include "app/screens/operator/operator_remote_toolbar.h"

#include "app/screens/operator/operator_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/zembra_icons.h"

#include <QMenu>
#include <QToolButton>

namespace zembra {

namespace {

const QString reverseScreenValue = QStringLiteral("screen");
const QString reverseInputValue = QStringLiteral("input");

}  // namespace

void OperatorRemoteToolbar::_buildReverseControls()
{
    _reverseMonitor = new QToolButton;
    _reverseMonitor->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::share));
    _reverseMonitor->setToolTip(QStringLiteral("Schermo condiviso dal Master"));
    _reverseMonitor->setAccessibleName(QStringLiteral("Schermo condiviso dal Master"));
    _reverseMonitor->setAutoRaise(true);
    _reverseMonitor->setPopupMode(QToolButton::InstantPopup);
    _reverseMonitorMenu = new QMenu(_reverseMonitor);
    _reverseMonitor->setMenu(_reverseMonitorMenu);
    _flow->addWidget(_reverseMonitor);

    _reverse = new QToolButton;
    _reverse->setToolTip(QStringLiteral("Inverti ruoli"));
    _reverse->setAccessibleName(QStringLiteral("Inverti ruoli"));
    _reverse->setAutoRaise(true);
    _reverse->setPopupMode(QToolButton::InstantPopup);
    _reverseMenu = new QMenu(_reverse);
    _reverseScreenAction = _reverseMenu->addAction(QString());
    _reverseScreenAction->setData(reverseScreenValue);
    _reverseInputNote = _reverseMenu->addAction(QStringLiteral("Controllo mouse e tastiera Mac non disponibile"));
    _reverseInputNote->setEnabled(false);
    connect(_reverseMenu, &QMenu::triggered, this, [this](QAction* action) {
        const QString value = action->data().toString();
        if (value == reverseScreenValue) {
            if (_screen._reverseActive) {
                _screen._stopReverseScreenShare();
            } else {
                _screen._startReverseScreenShare();
            }
        } else if (value == reverseInputValue) {
            _screen._toggleReverseInput();
        }
    });
    _reverse->setMenu(_reverseMenu);
    _flow->addWidget(_reverse);
}

void OperatorRemoteToolbar::_refreshReverseControls()
{
    const OperatorScreen& s = _screen;
    _reverseMonitor->setVisible(s._reverseActive && s._reverseNativeCapture && s._localMonitors.size() > 1);
    _reverseMonitor->setEnabled(!s._monitorSwitching);
    _reverseMonitor->setIcon(ZembraIcons::icon(s._monitorSwitching ? ZembraIcons::Symbol::refresh : ZembraIcons::Symbol::share));
    _fillMonitorMenu(_reverseMonitorMenu, _reverseMonitorMenuShows, s._localMonitors, s._reverseMonitorIndex,
                     ZembraIcons::Symbol::share,
                     [this](int index) {
                         for (const ScreenMonitor& candidate : _screen._localMonitors) {
                             if (candidate.index == index) {
                                 _screen._selectReverseMonitor(candidate);
                                 return;
                             }
                         }
                     });

    _reverse->setVisible(s._reverseSupported);
    _reverse->setIcon(ZembraIcons::icon(s._reverseStarting ? ZembraIcons::Symbol::refresh
                                        : s._reverseActive ? ZembraIcons::Symbol::stopShare
                                                           : ZembraIcons::Symbol::share));
    _reverseScreenAction->setText(s._reverseActive ? QStringLiteral("Interrompi condivisione")
                                                   : QStringLiteral("Mostra il mio schermo al QS"));
    _reverseScreenAction->setEnabled(!s._reverseStarting);
    _reverseInputNote->setVisible(s._reverseActive);
}

}  // namespace zembra
