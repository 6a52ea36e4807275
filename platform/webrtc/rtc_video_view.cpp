/*
 * Shows one picture at a time, centred on black, and reports the widget's size in device pixels so
 * that pictures can be prepared at that size beforehand.
 */
#include "platform/webrtc/rtc_video_view.h"

#include <QPainter>

namespace zembra {

RtcVideoView::RtcVideoView(QWidget* parent) : QWidget(parent)
{
    // Qt then doesn't clear the background, so paintEvent has to cover the whole widget itself,
    // which its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void RtcVideoView::setFrame(const QImage& frame)
{
    _frame = frame;
    update();
}

QRect RtcVideoView::containRect(QSize picture, QRect area)
{
    if (picture.isEmpty() || area.isEmpty()) {
        return {};
    }
    const QSize fitted = picture.scaled(area.size(), Qt::KeepAspectRatio);
    // Half of the space left over goes on each side: 1280x720 in an 800x800 area becomes 800x450,
    // placed 175 below the top.
    return QRect(area.x() + (area.width() - fitted.width()) / 2, area.y() + (area.height() - fitted.height()) / 2,
                 fitted.width(), fitted.height());
}

QRect RtcVideoView::pictureRect() const
{
    return containRect(_frame.size(), rect());
}

void RtcVideoView::setOnResize(std::function<void(QSize)> onResize)
{
    _onResize = std::move(onResize);
    if (_onResize) {
        _onResize(pixelSize());
    }
}

QSize RtcVideoView::pixelSize() const
{
    // An 800x600 widget at a ratio of 1.5 gives 1200x900.
    return size() * devicePixelRatioF();
}

void RtcVideoView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (_onResize) {
        _onResize(pixelSize());
    }
}

void RtcVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QRect target = pictureRect();
    if (!target.isEmpty()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, _frame);
    }
}

}  // namespace zembra
