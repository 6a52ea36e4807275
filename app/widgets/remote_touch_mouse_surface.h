#pragma once

#include <QList>
#include <QMap>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QTransform>
#include <QWidget>
#include <functional>
#include <optional>

class QTouchEvent;

namespace zembra {

class RemoteViewerViewport;

// A touch surface over the receiver's image. With `virtualPointer` the finger works like a trackpad:
// a drag moves the drawn pointer without pressing, a tap clicks where the pointer is, a long press
// holds the secondary button there until the finger lifts. Without it the finger is the pointer: a
// drag holds the primary button from where it started. Two fingers pinch-zoom the viewer.
class RemoteTouchMouseSurface : public QWidget {
    Q_OBJECT

public:
    struct Options {
        // The image's width / height; the box's own ratio when not finite or not above 0.
        double aspectRatio = 0.0;
        bool virtualPointer = true;
        std::function<void(QPointF)> onVirtualPointerMove{};
        std::function<void(int button, QPointF point, bool pressed)> onPointerButton{};
        // Laid out filling the surface, under the fingers.
        QWidget* child = nullptr;
        // The zoomable viewer whose transform the pinch changes.
        QPointer<RemoteViewerViewport> viewer{};
    };

    explicit RemoteTouchMouseSurface(Options options, QWidget* parent = nullptr);

    void setAspectRatio(double aspectRatio);
    QPointF pointer() const { return _pointer; }
    // The drawn pointer's box.
    QWidget* pointerPainter() const { return _painter; }

    static constexpr std::chrono::milliseconds longPressTimeout{500};

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _handleTouch(QTouchEvent* event);
    void _handleFingers(QTouchEvent* event);
    void _handleSingleFinger(QTouchEvent* event);
    double _ratio() const;
    std::optional<QPointF> _normalize(QPointF point, bool clamp) const;
    void _setPointer(QPointF pointer);
    void _placePainter();

    void _click(QPointF position, int button);
    void _beginGesture(QPointF focalPoint);
    void _updateGesture(QPointF focalPoint);
    void _endGesture(QPointF fallback);
    void _cancelGesture();
    void _beginRightClick(QPointF position);
    void _moveTo(QPointF point, bool clamp, bool sendMove);
    void _beginScale();
    void _updateScale();
    std::optional<std::pair<QPointF, QPointF>> _firstTwoFingers() const;

    Options _options;
    QWidget* _painter = nullptr;
    QPointF _pointer{0.5, 0.5};
    std::optional<int> _pressedButton;
    std::optional<QPointF> _pressPosition;
    std::optional<QPointF> _lastFocalPoint;
    bool _multiTouch = false;
    std::optional<QTransform> _scaleStartMatrix;
    std::optional<QPointF> _scaleStartFocalPoint;
    double _scaleStartDistance = 1.0;
    QMap<int, QPointF> _touchPoints;
    // The order the fingers touched in.
    QList<int> _touchOrder;

    // The one-finger gesture under way: a tap until it moves or is held.
    enum class SingleGesture { none, tap, drag, longPress };
    SingleGesture _gesture = SingleGesture::none;
    QPointF _downPosition;
    QTimer _longPressTimer;
    std::optional<QPointF> _secondaryPress;
};

}  // namespace zembra
