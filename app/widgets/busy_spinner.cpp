/*
 * Draws a three-quarter arc that turns 30 degrees every 50 ms, a full turn in 600 ms, with the
 * timer running only while the widget is shown.
 */
#include "app/widgets/busy_spinner.h"

#include <QPainter>

namespace zembra {

BusySpinner::BusySpinner(int size, QWidget* parent) : QWidget(parent)
{
    setFixedSize(size, size);
    _timer.setInterval(50);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 30) % 360;
        update();
    });
}

void BusySpinner::showEvent(QShowEvent* event)
{
    _timer.start();
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    _timer.stop();
    QWidget::hideEvent(event);
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max<qreal>(2.5, width() / 10.0);
    QPen pen(palette().color(QPalette::Highlight), stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Keeps the stroke inside the widget: size 40 gives a stroke of 4 and an inset of 3. Below,
    // drawArc counts sixteenths of a degree counter-clockwise, so the negated angle turns
    // clockwise.
    const qreal inset = stroke / 2 + 1;
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
}

}  // namespace zembra
