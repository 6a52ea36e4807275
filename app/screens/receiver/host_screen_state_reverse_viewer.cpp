// The technician's screen on the receiver: what the host session reports, and the person's input
// carried back to it.

#include "app/screens/receiver/host_screen_state.h"
#include "app/screens/receiver/reverse_input_events.h"
#include "app/services/diagnostics/zembra_diagnostics.h"

#include <QKeyEvent>

namespace zembra {

namespace {

const QString tag = QStringLiteral("reverse-qs-ui");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// 5. What the host session reports.
void HostScreenState::_handleReverseFrame(const std::optional<RemoteFrame>& frame)
{
    if (!_isMounted) {
        return;
    }
    const bool first = frame && !_reverseFrame;
    if (first) {
        ZembraDiagnostics::log(tag, QStringLiteral("first JPEG frame reached UI size=") + QString::number(frame->width) +
                                        QStringLiteral("x") + QString::number(frame->height));
    }
    _reverseFrame = frame;
    ++_reverseViewerRevision;
    _refresh();
    if (first) {
        _window().show();
        _window().focus();
    }
}

void HostScreenState::_handleReverseMediaStream(std::shared_ptr<RtcMediaStream> stream)
{
    if (!_isMounted) {
        return;
    }
    ZembraDiagnostics::log(tag, QStringLiteral("media stream changed present=") + boolText(stream != nullptr) +
                                    QStringLiteral(" videoTracks=") +
                                    QString::number(stream ? stream->videoTracks().size() : 0) +
                                    QStringLiteral(" rendererReady=") + boolText(_reverseRendererReady));
    _reverseStream = std::move(stream);
    if (_reverseStream) {
        _reverseFrame.reset();
    }
    ++_reverseViewerRevision;
    _refresh();
    if (_reverseStream) {
        _window().show();
        _window().focus();
    }
}

// 6. Active flag; the page opens and closes the viewer's window after it.
void HostScreenState::_handleReverseScreenActive(bool active)
{
    if (!_isMounted) {
        return;
    }
    _reverseScreenActive = active;
    if (!active && _reverseViewerFullScreen) {
        _reverseViewerFullScreen = false;
        _window().setFullScreen(false);
    }
    _refresh();
    _window().setMaximizable(active);
    if (active) {
        _window().show();
        _window().focus();
    }
}

// 7. Full screen.
QCoro::Task<void> HostScreenState::_toggleReverseViewerFullScreen()
{
    const std::shared_ptr<bool> alive = _alive;
    const bool fullScreen = !_window().isFullScreen();
    co_await _window().setFullScreen(fullScreen);
    if (!*alive || !_isMounted) {
        co_return;
    }
    _reverseViewerFullScreen = fullScreen;
    ++_reverseViewerRevision;
    _refresh();
}

// 8. Stop.
void HostScreenState::_stopReverseViewer()
{
    if (_remoteControlHost) {
        _remoteControlHost->sendReverseScreenStopped();
    }
    _handleReverseFrame(std::nullopt);
    _handleReverseMediaStream(nullptr);
    _handleReverseScreenActive(false);
}

// 3. Keys.
void HostScreenState::_sendReverseKey(const QKeyEvent& event, bool focused)
{
    ++_reverseKeyEventCount;
    const std::optional<QString> type = reverseKeyType(event);
    const QString name = reverseKeyName(event);
    const bool send = _reverseInputAllowed && type && !name.isEmpty();
    if (_reverseKeyEventCount == 1 || _reverseKeyEventCount % 20 == 0 || !send) {
        const QString kind = event.isAutoRepeat()                ? QStringLiteral("KeyRepeatEvent")
                             : event.type() == QEvent::KeyRelease ? QStringLiteral("KeyUpEvent")
                                                                  : QStringLiteral("KeyDownEvent");
        ZembraDiagnostics::log(tag, QStringLiteral("keyboard callback count=") + QString::number(_reverseKeyEventCount) +
                                        QStringLiteral(" event=") + kind + QStringLiteral(" mappedType=") +
                                        type.value_or(QStringLiteral("null")) + QStringLiteral(" keyResolved=") +
                                        boolText(!name.isEmpty()) + QStringLiteral(" allowed=") +
                                        boolText(_reverseInputAllowed) + QStringLiteral(" focus=") + boolText(focused));
    }
    if (send) {
        Json message = Json::object();
        message["type"] = type->toStdString();
        message["key"] = name.toStdString();
        _sendReverseInputEvent(message);
    }
}

// 2. Pointer input over the picture box.
void HostScreenState::_sendReversePointer(const QString& type, QPointF position, QSizeF area,
                                          std::optional<int> button)
{
    if (!_reverseInputAllowed) {
        return;
    }
    if (const std::optional<Json> event = reversePointerEvent(type, position, area, button)) {
        _sendReverseInputEvent(*event);
    }
}

void HostScreenState::_rememberReverseButton(int pointerId, int buttons)
{
    _reversePointerButtons[pointerId] = buttons;
}

int HostScreenState::_forgetReverseButton(int pointerId)
{
    const auto found = _reversePointerButtons.find(pointerId);
    if (found == _reversePointerButtons.end()) {
        return 1;
    }
    const int buttons = found->second;
    _reversePointerButtons.erase(found);
    return buttons;
}

// 4. Dispatch.
void HostScreenState::_sendReverseInputEvent(const Json& event)
{
    if (!_reverseInputAllowed) {
        return;
    }
    ++_reverseInputEventCount;
    const QString type =
        event.contains("type") ? QString::fromStdString(event["type"].get<std::string>()) : QStringLiteral("unknown");
    RemoteControlHost* host = _remoteControlHost.get();
    const bool queued = host ? host->sendReverseInput(event) : false;
    if (type != QStringLiteral("MouseMove") || _reverseInputEventCount == 1 || _reverseInputEventCount % 100 == 0) {
        ZembraDiagnostics::log(tag, QStringLiteral("input event dispatch count=") +
                                        QString::number(_reverseInputEventCount) + QStringLiteral(" type=") + type +
                                        QStringLiteral(" queuedToDataChannel=") + boolText(queued) +
                                        QStringLiteral(" hostPresent=") + boolText(host != nullptr));
    }
}

}  // namespace zembra
