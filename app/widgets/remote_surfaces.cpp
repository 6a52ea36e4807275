#include "app/widgets/remote_surfaces.h"

#include "app/services/input/remote_pointer.h"
#include "app/widgets/remote_touch_mouse_surface.h"
#include "platform/webrtc/rtc_video_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>

namespace zembra {

RemotePointerSurface::RemotePointerSurface(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), _callbacks(std::move(callbacks))
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    // With compression off, Qt does not merge queued key events into one, so onKey gets them
    // singly.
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

// The position is stored even without a move callback, since a later release or cancel may have to
// fall back on it.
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
    // Unclamped, so a press beside the image yields no position. _pressedButton then stays empty,
    // and the matching release reports nothing.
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
    // With a button down, the position is held to the image's edge only if the press began on the
    // image.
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
    // The image may have gone since the press; the last known position still lets the button be
    // released.
    if (!position) {
        position = _lastPosition;
    }
    // Cleared before the callback runs, so a cancel arriving during it finds no button to release
    // again.
    const std::optional<int> button = std::exchange(_pressedButton, std::nullopt);
    if (button && position && _callbacks.onPointerButton) {
        _lastPosition = position;
        _callbacks.onPointerButton(*button, *position, false);
    }
}

// Releases a held button at the last known position when the surface can no longer count on
// getting the mouse release itself. Does nothing when no button is held.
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
        // Accepting the override makes Qt deliver the key as an ordinary press, which then reaches
        // onKey.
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

void RemoteFrameSurface::setFrame(const RemoteFrame& frame, const QImage& picture)
{
    _frame = frame;
    if (_touchSurface) {
        _touchSurface->setAspectRatio(aspectRatio().value_or(0.0));
    }
    _image = picture;
    update();
}

std::optional<double> RemoteFrameSurface::aspectRatio() const
{
    if (_frame.width <= 0 || _frame.height <= 0) {
        return std::nullopt;
    }
    return double(_frame.width) / double(_frame.height);
}

// Replaces the touch surface instead of changing it: its options are fixed when it is built, apart
// from the aspect ratio. An empty mode just removes it. A ratio of 0 stands for no image yet, and
// the touch surface then falls back to its own proportions.
void RemoteFrameSurface::setTouchMode(std::optional<TouchMode> touchMode)
{
    delete std::exchange(_touchSurface, nullptr);
    if (!touchMode) {
        return;
    }
    _touchSurface = new RemoteTouchMouseSurface(
        {
            .aspectRatio = aspectRatio().value_or(0.0),
            .virtualPointer = touchMode->virtualPointer,
            .onVirtualPointerMove = std::move(touchMode->onVirtualPointerMove),
            .onPointerButton = callbacks().onPointerButton,
            .viewer = touchMode->viewer,
        },
        this);
    // resizeEvent() covers later size changes only, and a child added to a visible parent stays
    // hidden until shown.
    _touchSurface->setGeometry(rect());
    _touchSurface->show();
}

void RemoteFrameSurface::resizeEvent(QResizeEvent* event)
{
    if (_touchSurface) {
        _touchSurface->setGeometry(rect());
    }
    RemotePointerSurface::resizeEvent(event);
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

// Takes the length of each transformed axis, so a rotation does not change the result. Scales of 2
// and 3 give 3.
double largestAxisScale(const QTransform& transform)
{
    return std::max(std::hypot(transform.m11(), transform.m12()), std::hypot(transform.m21(), transform.m22()));
}

RemoteViewerViewport::RemoteViewerViewport(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
}

// Takes over the new content as a child and drops the old one; null leaves the viewport empty.
// deleteLater() lets the old content finish an event it may be handling. A pan begun on it is
// forgotten.
void RemoteViewerViewport::setContent(QWidget* content)
{
    if (content == _content) {
        return;
    }
    if (_content) {
        _content->deleteLater();
    }
    _content = content;
    _panStart.reset();
    if (_content) {
        _content->setParent(this);
        _watch(_content);
        _layoutContent();
        _content->show();
    }
}

void RemoteViewerViewport::_watch(QWidget* widget)
{
    // The content's widgets take the pointer themselves; the pan and the trackpad are observed on the way.
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
}

// Applies a transform without reporting it, so an owner can set one without hearing its own change
// back. A drag in progress stops panning until the next press, because its starting transform no
// longer holds.
void RemoteViewerViewport::setViewerTransform(const QTransform& transform)
{
    _transform = transform;
    _panStart.reset();
    _layoutContent();
}

// Zooms by giving the content a larger geometry, not by painting it scaled. In an 800 by 600 view,
// scale 2 with an offset of -100, -50 puts a 1600 by 1200 widget at -100, -50. Rounding goes
// outwards, so no gap opens at the edges.
void RemoteViewerViewport::_layoutContent()
{
    if (_content) {
        _content->setGeometry(_transform.mapRect(QRectF(QPointF(0, 0), QSizeF(size()))).toAlignedRect());
    }
}

// Needs _panStart to be set. The offset is worked out from the start of the drag, not from the
// previous move, so rounding does not add up. At width 800 and scale 2, dx may run from -800 to 0:
// starting at -100, a drag of 150 to the right stops at 0. At scale 1 the range shrinks to 0 and
// nothing moves.
void RemoteViewerViewport::_pan(QPointF globalPosition)
{
    const QPointF delta = globalPosition - *_panStart;
    const double scaleX = _panStartTransform.m11();
    const double scaleY = _panStartTransform.m22();
    // The zoomed content always covers the view.
    const double dx = std::clamp(_panStartTransform.dx() + delta.x(), std::min(0.0, width() * (1 - scaleX)), 0.0);
    const double dy = std::clamp(_panStartTransform.dy() + delta.y(), std::min(0.0, height() * (1 - scaleY)), 0.0);
    const QTransform panned(scaleX, 0, 0, scaleY, dx, dy);
    if (panned != _transform) {
        _transform = panned;
        _layoutContent();
        if (onTransformChanged) {
            onTransformChanged(_transform);
        }
    }
}

void RemoteViewerViewport::changeViewerTransform(const QTransform& transform)
{
    setViewerTransform(transform);
    if (onTransformChanged) {
        onTransformChanged(_transform);
    }
}

bool RemoteViewerViewport::_handleNativeGesture(QNativeGestureEvent* event)
{
    event->accept();
    // A trackpad pinch or swipe neither zooms nor pans the view; only its pan movement is forwarded.
    if (event->gestureType() == Qt::PanNativeGesture && onPanZoom) {
        onPanZoom(mapFromGlobal(event->globalPosition()), event->delta());
    }
    return true;
}

// Mouse events are only observed and go on to the content; gestures and wheels are consumed here,
// so the content does not see them.
bool RemoteViewerViewport::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The first press sets the start. A second button, or the same press passed up to a
        // watched parent, must not move it.
        if (!_panStart) {
            _panStart = mouse->globalPosition();
            _panStartTransform = _transform;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (_panStart && mouse->buttons() != Qt::NoButton) {
            _pan(mouse->globalPosition());
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) {
            _panStart.reset();
        }
        break;
    case QEvent::NativeGesture:
        return _handleNativeGesture(static_cast<QNativeGestureEvent*>(event));
    case QEvent::Wheel:
        // The event's own position is relative to the watched widget, so it is mapped from global
        // to viewport coordinates.
        _handleWheel(static_cast<QWheelEvent*>(event), mapFromGlobal(static_cast<QWheelEvent*>(event)->globalPosition()));
        return true;
    // Widgets added later, such as the touch surface made by setTouchMode(), need the filter too.
    // Each watched widget reports its own new children, so deeper levels are covered as well.
    case QEvent::ChildAdded:
        if (QObject* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType()) {
            _watch(static_cast<QWidget*>(child));
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

bool RemoteViewerViewport::event(QEvent* event)
{
    if (event->type() == QEvent::NativeGesture) {
        return _handleNativeGesture(static_cast<QNativeGestureEvent*>(event));
    }
    return QWidget::event(event);
}

void RemoteViewerViewport::resizeEvent(QResizeEvent* event)
{
    _layoutContent();
    QWidget::resizeEvent(event);
}

void RemoteViewerViewport::wheelEvent(QWheelEvent* event)
{
    _handleWheel(event, event->position());
}

void RemoteViewerViewport::_handleWheel(QWheelEvent* event, QPointF position)
{
    event->accept();
    // A trackpad scrolls in phases (or names itself); a mouse wheel does neither.
    const bool trackpad = event->phase() != Qt::NoScrollPhase ||
                          (event->pointingDevice() && event->pointingDevice()->type() == QInputDevice::DeviceType::TouchPad);
    // Trackpad events without a pixel delta are treated as wheel input. Those with one end here,
    // even when no onPanZoom is set.
    if (trackpad && !event->pixelDelta().isNull()) {
        if (onPanZoom) {
            onPanZoom(position, QPointF(event->pixelDelta()));
        }
        return;
    }
    if (onWheel) {
        onWheel(event, position);
    }
}

}  // namespace zembra
