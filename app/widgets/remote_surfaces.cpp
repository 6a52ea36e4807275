#include "app/widgets/remote_surfaces.h"

#include "app/services/input/remote_pointer.h"
#include "platform/webrtc/rtc_video_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace zembra {

RemotePointerSurface::RemotePointerSurface(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), _callbacks(std::move(callbacks))
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_KeyCompression, false);
}

std::optional<QPointF> RemotePointerSurface::_normalize(QPointF point, bool clamp) const
{
    const std::optional<double> ratio = aspectRatio();
    if (!ratio) {
        return std::nullopt;
    }
    return normalizeContainedVideoPointer(point, QSizeF(size()), clamp, *ratio);
}

void RemotePointerSurface::_sendPointerMove(QPointF point, bool clamp)
{
    if (std::optional<QPointF> position = _normalize(point, clamp)) {
        _lastPosition = position;
        if (_callbacks.onPointerMove) {
            _callbacks.onPointerMove(*position);
        }
    }
}

void RemotePointerSurface::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    event->accept();
    // A second button while one is held travels as a move only.
    if (_pressedButton) {
        _sendPointerMove(event->position(), true);
        return;
    }
    const std::optional<QPointF> position = _normalize(event->position(), false);
    if (!position) {
        return;
    }
    const int button = remotePointerButton(event->buttons());
    _pressedButton = button;
    _lastPosition = position;
    if (_callbacks.onPointerButton) {
        _callbacks.onPointerButton(button, *position, true);
    }
}

void RemotePointerSurface::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The receiver counts its own clicks: a double click is two presses.
    mousePressEvent(event);
}

void RemotePointerSurface::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (event->buttons() == Qt::NoButton) {
        _sendPointerMove(event->position(), true);
        return;
    }
    _sendPointerMove(event->position(), _pressedButton.has_value());
}

void RemotePointerSurface::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->buttons() != Qt::NoButton) {
        // Not the last button: nothing travels until every button is up.
        _sendPointerMove(event->position(), _pressedButton.has_value());
        return;
    }
    std::optional<QPointF> position = _normalize(event->position(), true);
    if (!position) {
        position = _lastPosition;
    }
    const std::optional<int> button = std::exchange(_pressedButton, std::nullopt);
    if (button && position && _callbacks.onPointerButton) {
        _lastPosition = position;
        _callbacks.onPointerButton(*button, *position, false);
    }
}

void RemotePointerSurface::_cancelPointer()
{
    const std::optional<int> button = std::exchange(_pressedButton, std::nullopt);
    if (button && _lastPosition && _callbacks.onPointerButton) {
        _callbacks.onPointerButton(*button, *_lastPosition, false);
    }
}

void RemotePointerSurface::hideEvent(QHideEvent* event)
{
    _cancelPointer();
    QWidget::hideEvent(event);
}

void RemotePointerSurface::keyPressEvent(QKeyEvent* event)
{
    event->accept();
    if (_callbacks.onKey) {
        _callbacks.onKey(event);
    }
}

void RemotePointerSurface::keyReleaseEvent(QKeyEvent* event)
{
    event->accept();
    if (_callbacks.onKey) {
        _callbacks.onKey(event);
    }
}

void RemotePointerSurface::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    if (_callbacks.onFocusLost) {
        _callbacks.onFocusLost();
    }
}

bool RemotePointerSurface::event(QEvent* event)
{
    // Keys typed on the remote desktop are not the console's shortcuts.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::UngrabMouse) {
        _cancelPointer();
    }
    return QWidget::event(event);
}

bool RemotePointerSurface::focusNextPrevChild(bool)
{
    return false;
}

void RemoteFrameSurface::setFrame(const RemoteFrame& frame)
{
    if (frame.bytes == _frame.bytes && frame.width == _frame.width && frame.height == _frame.height) {
        return;
    }
    _frame = frame;
    QImage decoded = QImage::fromData(frame.bytes, "JPEG");
    if (!decoded.isNull()) {
        _image = std::move(decoded);
    }
    update();
}

std::optional<double> RemoteFrameSurface::aspectRatio() const
{
    if (_frame.width <= 0 || _frame.height <= 0) {
        return std::nullopt;
    }
    return double(_frame.width) / double(_frame.height);
}

void RemoteFrameSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!_image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(RtcVideoView::containRect(_image.size(), rect()), _image);
    }
}

RemoteVideoMouseSurface::RemoteVideoMouseSurface(Callbacks callbacks, QWidget* parent)
    : RemotePointerSurface(std::move(callbacks), parent)
{
    _view = new RtcVideoView(this);
    // The surface takes the pointer; the view only paints.
    _view->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RemoteVideoMouseSurface::setVideoSize(int width, int height)
{
    _aspectRatio = width < 1 || height < 1 ? 1.0 : double(width) / double(height);
}

void RemoteVideoMouseSurface::resizeEvent(QResizeEvent* event)
{
    _view->setGeometry(rect());
    RemotePointerSurface::resizeEvent(event);
}

RemoteViewerViewport::RemoteViewerViewport(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
}

void RemoteViewerViewport::setContent(QWidget* content)
{
    if (content == _content) {
        return;
    }
    if (_content) {
        _content->deleteLater();
    }
    _content = content;
    if (_content) {
        _content->setParent(this);
        _layoutContent();
        _content->show();
    }
}

void RemoteViewerViewport::setViewerTransform(const QTransform& transform)
{
    _transform = transform;
    _layoutContent();
}

void RemoteViewerViewport::_layoutContent()
{
    if (_content) {
        _content->setGeometry(_transform.mapRect(QRectF(QPointF(0, 0), QSizeF(size()))).toAlignedRect());
    }
}

void RemoteViewerViewport::resizeEvent(QResizeEvent* event)
{
    _layoutContent();
    QWidget::resizeEvent(event);
}

void RemoteViewerViewport::wheelEvent(QWheelEvent* event)
{
    event->accept();
    if (onWheel) {
        onWheel(event);
    }
}

}  // namespace zembra
