#pragma once

#include "app/services/session/viewer/remote_control_viewer_frames.h"

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QTransform>
#include <QWidget>
#include <functional>
#include <optional>

class QKeyEvent;
class QNativeGestureEvent;

namespace zembra {

class RemoteTouchMouseSurface;
class RemoteViewerViewport;
class RtcVideoView;

// A surface over the receiver's image that turns mouse presses, drags and hovers into normalised
// pointer reports. Presses outside the image are ignored; a drag that leaves it goes on along its
// edge; the release repeats the press's button whatever buttons changed meanwhile.
class RemotePointerSurface : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(QPointF)> onPointerMove{};
        std::function<void(int button, QPointF point, bool pressed)> onPointerButton{};
        // Every key event that reaches the surface while it has the keyboard focus.
        std::function<void(QKeyEvent*)> onKey{};
        // The keyboard focus left the surface.
        std::function<void()> onFocusLost{};
    };

    explicit RemotePointerSurface(Callbacks callbacks, QWidget* parent = nullptr);

    // The shown image's width / height; none while there is no image.
    virtual std::optional<double> aspectRatio() const = 0;

    std::optional<int> pressedButton() const { return _pressedButton; }

protected:
    const Callbacks& callbacks() const { return _callbacks; }
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    // Tab and Backtab belong to the remote desktop, not to focus navigation.
    bool focusNextPrevChild(bool next) override;

private:
    std::optional<QPointF> _normalize(QPointF point, bool clamp) const;
    void _sendPointerMove(QPointF point, bool clamp);
    void _cancelPointer();

    Callbacks _callbacks;
    std::optional<int> _pressedButton;
    std::optional<QPointF> _lastPosition;
};

// The receiver's desktop as JPEG frames, contained and centred; each frame comes with its picture,
// decoded elsewhere, so the previous one stays until the next has been decoded.
class RemoteFrameSurface : public RemotePointerSurface {
    Q_OBJECT

public:
    using RemotePointerSurface::RemotePointerSurface;

    void setFrame(const RemoteFrame& frame, const QImage& picture);
    const RemoteFrame& frame() const { return _frame; }
    const QImage& picture() const { return _image; }
    std::optional<double> aspectRatio() const override;

    // In touch mode the fingers drive a touch surface over the picture; the keys still come here.
    struct TouchMode {
        bool virtualPointer = true;
        std::function<void(QPointF)> onVirtualPointerMove{};
        QPointer<RemoteViewerViewport> viewer{};
    };
    void setTouchMode(std::optional<TouchMode> touchMode);
    RemoteTouchMouseSurface* touchSurface() const { return _touchSurface; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    RemoteFrame _frame;
    QImage _image;
    RemoteTouchMouseSurface* _touchSurface = nullptr;
};

// The receiver's desktop as WebRTC video, painted by the video view inside it.
class RemoteVideoMouseSurface : public RemotePointerSurface {
    Q_OBJECT

public:
    explicit RemoteVideoMouseSurface(Callbacks callbacks, QWidget* parent = nullptr);

    RtcVideoView* videoView() const { return _view; }
    // The video's width / height, 1 while either is below 1.
    void setVideoSize(int width, int height);
    std::optional<double> aspectRatio() const override { return _aspectRatio; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    RtcVideoView* _view = nullptr;
    double _aspectRatio = 1.0;
};

// The zoom of a viewer transform: its largest axis scale.
double largestAxisScale(const QTransform& transform);

// The black viewport of the remote view: one content widget laid out at the viewport's size and
// zoomed and panned by a scale-and-translate transform. A drag over the content pans it within the
// view (the content still gets the drag); zoom changes only through `setViewerTransform`. Mouse
// wheels go to `onWheel`; trackpad scrolling and trackpad gestures go to `onPanZoom` with the pan
// movement and move nothing locally.
class RemoteViewerViewport : public QWidget {
    Q_OBJECT

public:
    explicit RemoteViewerViewport(QWidget* parent = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return _content; }
    void setViewerTransform(const QTransform& transform);
    const QTransform& viewerTransform() const { return _transform; }
    // A zoom or pan of the user's own (drag, pinch): applied and reported to `onTransformChanged`.
    void changeViewerTransform(const QTransform& transform);

    // The position is the viewport's.
    std::function<void(QWheelEvent*, QPointF position)> onWheel;
    std::function<void(QPointF position, QPointF panDelta)> onPanZoom;
    // The transform changed by a drag.
    std::function<void(const QTransform&)> onTransformChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _layoutContent();
    void _watch(QWidget* widget);
    void _pan(QPointF globalPosition);
    bool _handleNativeGesture(QNativeGestureEvent* event);
    void _handleWheel(QWheelEvent* event, QPointF position);

    QWidget* _content = nullptr;
    QTransform _transform;
    std::optional<QPointF> _panStart;
    QTransform _panStartTransform;
};

}  // namespace zembra
