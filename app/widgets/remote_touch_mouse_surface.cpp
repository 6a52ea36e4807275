/*
 * Turns touches into pointer moves, clicks, drags and zooming for a remote view. A touch event
 * first updates the set of fingers, then the single-finger state, which goes from tap to drag or
 * to long press. With the virtual pointer on, a finger moves the drawn arrow by its travel and
 * clicks land where the arrow is; with it off, the finger itself points and a drag holds the
 * button. A second finger releases whatever the first one pressed and starts a pinch, whose result
 * goes to the viewport. Both modes keep the position in _pointer, in normalised image coordinates.
 */
#include "app/widgets/remote_touch_mouse_surface.h"

#include "app/services/input/remote_pointer.h"
#include "app/widgets/remote_surfaces.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTouchEvent>
#include <cmath>

namespace zembra {

namespace {

constexpr QSize pointerBox(22, 28);
// A finger that moves this far is dragging, not tapping.
constexpr double touchSlop = 18.0;
// At scale 1 the image just fits the view. A lower minimum would put the lower bound of the offset
// clamps in _updateScale() above their upper bound of 0, which std::clamp does not allow.
constexpr double minScale = 1.0;
constexpr double maxScale = 5.0;

// The classic arrow, white with a black outline; its tip sits one point right of and below the position.
class ClassicPointerPainter : public QWidget {
public:
    explicit ClassicPointerPainter(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        resize(pointerBox);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double w = width();
        const double h = height();
        QPainterPath path(QPointF(1, 1));
        path.lineTo(1, h - 2);
        path.lineTo(0.3 * w, 0.68 * h);
        path.lineTo(0.55 * w, h - 1);
        path.lineTo(0.72 * w, h - 2);
        path.lineTo(0.47 * w, 0.62 * h);
        path.lineTo(w - 1, 0.55 * h);
        path.closeSubpath();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(path, Qt::white);
        painter.strokePath(path, QPen(Qt::black, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
};

}  // namespace

RemoteTouchMouseSurface::RemoteTouchMouseSurface(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options))
{
    // Without this attribute Qt sends the widget no touch events.
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Hovers belong to the surface too, not to what lies under it.
    setMouseTracking(true);
    if (_options.child) {
        _options.child->setParent(this);
        // The child only shows the picture; mouse events pass through it to this surface.
        _options.child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    _painter = new ClassicPointerPainter(this);
    _painter->setVisible(_options.virtualPointer);
    _longPressTimer.setSingleShot(true);
    _longPressTimer.setInterval(longPressTimeout);
    // Fires only for a finger that has neither moved past the slop nor been joined by another. It
    // presses the right button; the release follows when the finger lifts or a second one lands.
    connect(&_longPressTimer, &QTimer::timeout, this, [this] {
        if (_gesture == SingleGesture::tap && !_multiTouch) {
            _gesture = SingleGesture::longPress;
            _beginRightClick(_downPosition);
        }
    });
}

void RemoteTouchMouseSurface::setAspectRatio(double aspectRatio)
{
    _options.aspectRatio = aspectRatio;
    _placePainter();
}

// A ratio that is zero, negative or not finite gives way to the widget's own, as if the image
// filled it: 800 by 400 gives 2.
double RemoteTouchMouseSurface::_ratio() const
{
    const double ratio = _options.aspectRatio;
    return std::isfinite(ratio) && ratio > 0 ? ratio : double(width()) / std::max(height(), 1);
}

std::optional<QPointF> RemoteTouchMouseSurface::_normalize(QPointF point, bool clamp) const
{
    return normalizeContainedVideoPointer(point, QSizeF(size()), clamp, _ratio());
}

// Finds the contained image and puts the arrow at _pointer within it. For a 1000 by 500 widget and
// ratio 1, the image is 500 by 500 with 250 free on either side, so a pointer of 0.5, 0.5 lands at
// 500, 250. Raising keeps the arrow above the child.
void RemoteTouchMouseSurface::_placePainter()
{
    const double a = _ratio();
    const double fw = std::min(double(width()), height() * a);
    const double fh = fw / a;
    _painter->move(int(std::lround((width() - fw) / 2 + _pointer.x() * fw)), int(std::lround((height() - fh) / 2 + _pointer.y() * fh)));
    _painter->raise();
}

void RemoteTouchMouseSurface::_setPointer(QPointF pointer)
{
    _pointer = pointer;
    _placePainter();
}

void RemoteTouchMouseSurface::resizeEvent(QResizeEvent* event)
{
    if (_options.child) {
        _options.child->setGeometry(rect());
    }
    _placePainter();
    QWidget::resizeEvent(event);
}

bool RemoteTouchMouseSurface::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        _handleTouch(static_cast<QTouchEvent*>(event));
        // Qt sends the later updates of a touch only to a widget that accepted its begin.
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

void RemoteTouchMouseSurface::_handleTouch(QTouchEvent* event)
{
    // Fingers go first, because the single-finger step relies on _multiTouch being up to date. On
    // a cancel this call also releases a held button, leaving only the timer and the state to
    // reset.
    _handleFingers(event);
    if (event->type() == QEvent::TouchCancel) {
        _longPressTimer.stop();
        _gesture = SingleGesture::none;
        return;
    }
    _handleSingleFinger(event);
}

void RemoteTouchMouseSurface::_handleFingers(QTouchEvent* event)
{
    if (event->type() == QEvent::TouchCancel) {
        _touchPoints.clear();
        _touchOrder.clear();
        _cancelGesture();
        return;
    }
    bool moved = false;
    for (const QEventPoint& point : event->points()) {
        const int id = point.id();
        switch (point.state()) {
        case QEventPoint::Pressed:
            // Global positions are kept because zooming moves and resizes this surface under the
            // fingers, which would shift local ones.
            _touchPoints[id] = point.globalPosition();
            _touchOrder.removeAll(id);
            _touchOrder.append(id);
            // _multiTouch is cleared only by a first finger on an empty surface. After a pinch,
            // the finger that stays down therefore neither drags nor clicks.
            if (_touchPoints.size() == 1) {
                _multiTouch = false;
                _scaleStartMatrix.reset();
            } else {
                _multiTouch = true;
                _longPressTimer.stop();
                _cancelGesture();
                // A third finger does not restart the pinch; scaling goes on with the two oldest
                // fingers.
                if (_touchPoints.size() == 2) {
                    _beginScale();
                }
            }
            break;
        case QEventPoint::Updated:
            if (_touchPoints.contains(id)) {
                _touchPoints[id] = point.globalPosition();
                moved = true;
            }
            break;
        case QEventPoint::Released:
            _touchPoints.remove(id);
            _touchOrder.removeAll(id);
            break;
        default:
            break;
        }
    }
    // Updated once after all points are read, so both fingers' new positions count together.
    if (moved) {
        _updateScale();
    }
}

void RemoteTouchMouseSurface::_handleSingleFinger(QTouchEvent* event)
{
    if (event->points().isEmpty()) {
        return;
    }
    const QEventPoint& point = event->points().first();
    const QPointF position = point.position();
    if (_multiTouch) {
        _gesture = SingleGesture::none;
        return;
    }
    switch (event->type()) {
    case QEvent::TouchBegin:
        _gesture = SingleGesture::tap;
        _downPosition = position;
        _longPressTimer.start();
        break;
    case QEvent::TouchUpdate:
        // The drag begins where the finger went down, not where it crossed the slop, so a direct
        // press hits the spot first touched. The update right after it then covers the distance
        // already travelled.
        if (_gesture == SingleGesture::tap && QLineF(position, _downPosition).length() > touchSlop) {
            _longPressTimer.stop();
            _gesture = SingleGesture::drag;
            _beginGesture(_downPosition);
        }
        if (_gesture == SingleGesture::drag) {
            _updateGesture(position);
        }
        break;
    case QEvent::TouchEnd:
        _longPressTimer.stop();
        // A tap has pressed nothing yet and becomes a whole click here. A drag or long press only
        // has its button, if one is held, released.
        if (_gesture == SingleGesture::tap) {
            _click(position, 0);
        } else if (_gesture != SingleGesture::none) {
            _endGesture(_pointer);
        }
        _gesture = SingleGesture::none;
        break;
    default:
        break;
    }
}

void RemoteTouchMouseSurface::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    // A press of another button drops a pending secondary tap.
    _secondaryPress.reset();
    if (event->button() == Qt::RightButton) {
        _secondaryPress = event->position();
    }
}

void RemoteTouchMouseSurface::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void RemoteTouchMouseSurface::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // A secondary tap is a press and release of the secondary button that did not travel.
    const std::optional<QPointF> press = std::exchange(_secondaryPress, std::nullopt);
    if (event->button() == Qt::RightButton && press && QLineF(*press, event->position()).length() <= touchSlop && !_multiTouch) {
        _click(event->position(), 2);
    }
}

// Reports a move, then press and release at one spot. With the virtual pointer that is the arrow,
// wherever the finger tapped; otherwise it is the finger, and a tap beside the image is ignored.
void RemoteTouchMouseSurface::_click(QPointF position, int button)
{
    std::optional<QPointF> target = _pointer;
    if (!_options.virtualPointer) {
        target = _normalize(position, false);
    }
    if (!target) {
        return;
    }
    if (_options.onVirtualPointerMove) {
        _options.onVirtualPointerMove(*target);
    }
    if (_options.onPointerButton) {
        _options.onPointerButton(button, *target, true);
        _options.onPointerButton(button, *target, false);
    }
    _setPointer(*target);
}

void RemoteTouchMouseSurface::_beginGesture(QPointF focalPoint)
{
    _lastFocalPoint = focalPoint;
    // A virtual-pointer drag presses no button; it reports where the arrow stands and then moves
    // it.
    if (_options.virtualPointer) {
        if (_options.onVirtualPointerMove) {
            _options.onVirtualPointerMove(_pointer);
        }
        return;
    }
    const std::optional<QPointF> position = _normalize(focalPoint, false);
    if (!position) {
        return;
    }
    // No separate move is reported, since the press that follows carries the same position.
    _moveTo(focalPoint, false, false);
    _pressedButton = 0;
    _pressPosition = position;
    if (_options.onPointerButton) {
        _options.onPointerButton(0, *position, true);
    }
}

void RemoteTouchMouseSurface::_updateGesture(QPointF focalPoint)
{
    if (!_options.virtualPointer) {
        // Once a press has landed, the drag is held to the image's edge. If it began beside the
        // image, points outside are skipped.
        _moveTo(focalPoint, _pressedButton.has_value(), true);
        return;
    }
    // Only the travel since the last call counts, so the arrow moves from where it is instead of
    // jumping to the finger.
    const std::optional<QPointF> previous = std::exchange(_lastFocalPoint, focalPoint);
    if (!previous) {
        return;
    }
    const QPointF next = moveVirtualPointer(_pointer, focalPoint - *previous, QSizeF(size()));
    if (next != _pointer) {
        _setPointer(next);
        if (_options.onVirtualPointerMove) {
            _options.onVirtualPointerMove(next);
        }
    }
}

// Clears the gesture's state before reporting the release, so a further call sends nothing. The
// release carries the stored press position, with the fallback used only when there is none.
void RemoteTouchMouseSurface::_endGesture(QPointF fallback)
{
    const std::optional<int> button = std::exchange(_pressedButton, std::nullopt);
    const std::optional<QPointF> pressPosition = std::exchange(_pressPosition, std::nullopt);
    _lastFocalPoint.reset();
    if (button && _options.onPointerButton) {
        _options.onPointerButton(*button, pressPosition.value_or(fallback), false);
    }
}

void RemoteTouchMouseSurface::_cancelGesture()
{
    _endGesture(_pointer);
}

// Sends the press alone and records the button, which leaves the release to _endGesture(). Without
// the virtual pointer, a long press beside the image does nothing.
void RemoteTouchMouseSurface::_beginRightClick(QPointF position)
{
    std::optional<QPointF> target = _pointer;
    if (!_options.virtualPointer) {
        target = _normalize(position, false);
        if (!target) {
            return;
        }
        _moveTo(position, false, false);
    }
    _pressedButton = 2;
    _pressPosition = target;
    if (_options.onVirtualPointerMove) {
        _options.onVirtualPointerMove(*target);
    }
    if (_options.onPointerButton) {
        _options.onPointerButton(2, *target, true);
    }
}

void RemoteTouchMouseSurface::_moveTo(QPointF point, bool clamp, bool sendMove)
{
    const std::optional<QPointF> position = _normalize(point, clamp);
    if (!position) {
        return;
    }
    if (sendMove && _options.onVirtualPointerMove) {
        _options.onVirtualPointerMove(*position);
    }
    _setPointer(*position);
}

// Gives the two oldest fingers in viewport coordinates, or nothing with fewer than two fingers or
// once the viewer is gone.
std::optional<std::pair<QPointF, QPointF>> RemoteTouchMouseSurface::_firstTwoFingers() const
{
    if (_touchOrder.size() < 2 || !_options.viewer) {
        return std::nullopt;
    }
    RemoteViewerViewport* viewer = _options.viewer;
    return std::pair{viewer->mapFromGlobal(_touchPoints.value(_touchOrder[0])),
                     viewer->mapFromGlobal(_touchPoints.value(_touchOrder[1]))};
}

void RemoteTouchMouseSurface::_beginScale()
{
    if (_touchOrder.size() < 2 || !_options.viewer || _options.viewer->size().isEmpty()) {
        return;
    }
    const auto [first, second] = *_firstTwoFingers();
    const QTransform& current = _options.viewer->viewerTransform();
    _scaleStartMatrix = current;
    // The midpoint is mapped back to unzoomed coordinates. With scale 2 and an offset of -100, 0,
    // a midpoint of 300, 200 becomes 200, 100.
    _scaleStartFocalPoint = current.inverted().map((first + second) / 2);
    // The floor of 1 keeps the later division from dividing by zero when both fingers share a
    // point.
    _scaleStartDistance = std::max(QLineF(first, second).length(), 1.0);
}

void RemoteTouchMouseSurface::_updateScale()
{
    if (_touchOrder.size() < 2 || !_scaleStartMatrix) {
        return;
    }
    if (!_options.viewer || _options.viewer->size().isEmpty()) {
        _multiTouch = true;
        return;
    }
    RemoteViewerViewport* viewer = _options.viewer;
    const auto [first, second] = *_firstTwoFingers();
    const QPointF focal = (first + second) / 2;
    // The scale grows with the finger distance from the pinch's start. Beginning at scale 2 and
    // distance 100, a distance of 150 gives 3, while 300 would give 6 and is held at 5. At scale
    // 3, a midpoint x of 300 over image point 200 gives an offset of 300 - 600 = -300.
    const double scale =
        std::clamp(largestAxisScale(*_scaleStartMatrix) * QLineF(first, second).length() / _scaleStartDistance, minScale, maxScale);
    // The image point under the fingers stays under them; the zoomed image always covers the view.
    const double tx = std::clamp(focal.x() - _scaleStartFocalPoint->x() * scale, viewer->width() * (1 - scale), 0.0);
    const double ty = std::clamp(focal.y() - _scaleStartFocalPoint->y() * scale, viewer->height() * (1 - scale), 0.0);
    // This call also drops a mouse pan in progress, so pan and pinch do not pull against each
    // other.
    viewer->changeViewerTransform(QTransform(scale, 0, 0, scale, tx, ty));
}

}  // namespace zembra
