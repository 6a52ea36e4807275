/*
 * Turns local mouse, wheel, pan and key events into the JSON messages that the viewer's sendInput
 * takes. Pointer moves go through a throttle, while buttons, wheel steps and keys go straight to
 * the viewer and are dropped when there is none. Wheel and pan events meet in one method that maps
 * the view position back onto the remote picture. Keys have two paths, one for the video surface
 * and one for the JPEG frame surface, which differ in how they treat a held key.
 */
#include "app/screens/operator/operator_screen.h"

#include "app/services/input/remote_key_mapping.h"
#include "app/services/input/remote_pointer.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/widgets/remote_surfaces.h"
#include "platform/webrtc/rtc_video_renderer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QStyleHints>
#include <QWheelEvent>

namespace zembra {

void OperatorScreen::_sendMouseMove(QPointF point)
{
    _mouseMoveThrottle.move(point);
}

void OperatorScreen::_sendVirtualMouseMove(QPointF point)
{
    _virtualPointer = point;
    _sendMouseMove(point);
}

// Carries its own coordinates, so a click does not depend on an earlier throttled move having gone
// out.
void OperatorScreen::_sendMouseButton(int button, QPointF point, bool pressed)
{
    if (_viewer) {
        _viewer->sendInput(Json{{"type", pressed ? "MouseDown" : "MouseUp"}, {"button", button}, {"x", point.x()}, {"y", point.y()}});
    }
}

void OperatorScreen::_handleViewerScroll(QWheelEvent* event, QPointF position)
{
    const double delta = remoteWheelDelta(event->pixelDelta(), event->angleDelta(), QGuiApplication::styleHints()->wheelScrollLines());
    _sendViewerScroll(position, delta);
}

void OperatorScreen::_handleViewerPanZoom(QPointF position, QPointF panDelta)
{
    // Only the vertical pan travels, as a wheel: the content follows the fingers.
    _sendViewerScroll(position, -panDelta.y());
}

void OperatorScreen::_sendViewerScroll(QPointF position, double delta)
{
    if (delta == 0 || !_viewport) {
        return;
    }
    const QSizeF size(_viewport->size());
    // The video's own size wins over the last JPEG frame's; with neither known the pointer cannot
    // be placed and the scroll is dropped. The casts keep the fraction: 1920 by 1080 gives about
    // 1.78, not 1.
    std::optional<double> ratio;
    if (_screenRenderer && _screenRenderer->videoWidth() >= 1 && _screenRenderer->videoHeight() >= 1) {
        ratio = double(_screenRenderer->videoWidth()) / double(_screenRenderer->videoHeight());
    } else if (_lastFrame && _lastFrame->width > 0 && _lastFrame->height > 0) {
        ratio = double(_lastFrame->width) / double(_lastFrame->height);
    }
    if (!ratio) {
        return;
    }
    // The wheel listener lies outside the zoom: undo it to find the image point under the pointer.
    const QPointF scenePoint = _viewerTransform.inverted().map(position);
    const std::optional<QPointF> point = normalizeContainedVideoPointer(scenePoint, size, true, *ratio);
    if (point && _viewer) {
        _viewer->sendInput(Json{{"type", "MouseWheel"}, {"delta_y", delta}, {"x", point->x()}, {"y", point->y()}});
    }
}

void OperatorScreen::_sendRemoteVideoKey(QKeyEvent* event)
{
    const bool press = event->type() == QEvent::KeyPress;
    if (_fullScreen && press && event->key() == Qt::Key_Escape) {
        _exitFullScreen();
        return;
    }
    // X11 repeats a held key as release-and-press pairs; the remote side wants repeated presses only.
    if (!press && event->isAutoRepeat()) {
        return;
    }
    const QString name = remoteKeyName(event->key(), event->modifiers(), event->nativeScanCode());
    if (name.isEmpty() || !_viewer) {
        return;
    }
    Json message{{"type", press ? "KeyDown" : "KeyUp"}, {"key", name.toStdString()}};
    // The usage code is an extra beside the key name: a scan code without a mapping still goes out
    // by name.
    if (_macInputGranted == true) {
        if (std::optional<std::int64_t> usage = usbHidUsageForX11Keycode(event->nativeScanCode())) {
            message["usbHidUsage"] = *usage;
        }
    }
    _viewer->sendInput(message);
}

void OperatorScreen::_sendRemoteFrameKey(QKeyEvent* event)
{
    const bool press = event->type() == QEvent::KeyPress;
    if (_fullScreen && press && event->key() == Qt::Key_Escape) {
        _exitFullScreen();
        return;
    }
    // Over JPEG frames a held key is not repeated.
    if (event->isAutoRepeat()) {
        return;
    }
    const QString name = remoteKeyName(event->key(), event->modifiers(), event->nativeScanCode());
    if (name.isEmpty() || !_viewer) {
        return;
    }
    _viewer->sendInput(Json{{"type", press ? "KeyDown" : "KeyUp"}, {"key", name.toStdString()}});
}

// Both surfaces call this when they lose focus, because the release of a key still held then goes
// to another widget and would not pass through here.
void OperatorScreen::_releaseMacInputsOnBlur()
{
    if (_viewer) {
        _viewer->releaseMacInputs();
    }
}

}  // namespace zembra
