#include "runner/desktop/x11/steady_input_clock.h"

#include <QGuiApplication>
#include <QStyleHints>

namespace zembra {

double SteadyInputClock::doubleClickInterval()
{
    return QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
}

}  // namespace zembra
