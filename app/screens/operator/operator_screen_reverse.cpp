// The operator screen's reverse session ("Inverti ruoli"): the technician's own screen shown to the
// receiver, its native frames and monitor on the link-service path, and the receiver's input
// injected into this machine with its revocation and clean-up.

#include "app/screens/operator/operator_screen.h"

#include "app/services/desktop/native_service_bootstrap.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/input/reverse_input_event.h"
#include "app/services/link/zembra_link_client.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/widgets/dialog_result.h"
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_display_capture.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/window/window_manager.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// The native path's frame pace: a readable picture of a still desktop without flooding the
// channel with JPEGs.
constexpr auto reverseFrameInterval = 180ms;
constexpr int reverseFrameChunkSize = 10000;
constexpr int reverseFrameQuality = 58;
constexpr int reverseFrameMaxDimension = 1600;
constexpr int reverseFrameMaxChunks = 128;

const QString noScreenText =
    QStringLiteral("Nessuno schermo disponibile. Verifica il permesso Registrazione schermo nelle impostazioni macOS.");

void logReverse(const QString& message)
{
    ZembraDiagnostics::log(QStringLiteral("reverse-master"), message);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

Json reverseCaptureConstraints(const QString& sourceId)
{
    return Json{{"audio", false},
                {"video", {{"deviceId", {{"exact", sourceId.toStdString()}}}, {"mandatory", {{"frameRate", 30.0}}}}}};
}

void stopCapture(const std::shared_ptr<RtcMediaStream>& capture)
{
    for (const std::shared_ptr<RtcMediaStreamTrack>& track : capture->tracks()) {
        track->stop();
    }
    capture->dispose();
}

// A start whose session went away while it waited: the share it attached goes with it.
QCoro::Task<void> stopAbandonedShare(std::shared_ptr<RemoteControlViewer> viewer)
{
    try {
        co_await viewer->stopReverseScreenShare();
    } catch (const std::exception& error) {
        logReverse(QStringLiteral("abandoned start cleanup failed: ") + errorText(error));
    }
}

}  // namespace

QCoro::Task<void> OperatorScreen::_startReverseScreenShare()
{
    if (!_viewer || !_reverseSupported || _reverseActive || _reverseStarting) {
        logReverse(QStringLiteral("start ignored viewer=") + yesNo(_viewer != nullptr) + QStringLiteral(" supported=") +
                   yesNo(_reverseSupported) + QStringLiteral(" captureSupported=true active=") + yesNo(_reverseActive) +
                   QStringLiteral(" busy=") + yesNo(_reverseStarting) + QStringLiteral(" state=") + name(_sessionState));
        co_return;
    }
    logReverse(QStringLiteral("start requested platform=macOS state=") + name(_sessionState) + QStringLiteral(" supported=") +
               yesNo(_reverseSupported));
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    _reverseStarting = true;
    _updateRemoteView();
    // Checked after every wait: the screen is still there, connected, with the viewer this start
    // began with. A session that ended meanwhile reset the reverse state itself.
    auto sameSession = [this, alive, viewer] {
        return *alive && _sessionState == RemoteSessionState::connected && _viewer == viewer;
    };
    auto leaveOff = [this, alive, viewer] {
        if (*alive && _viewer == viewer) {
            _reverseStarting = false;
            _updateRemoteView();
        }
    };
    std::optional<QString> failure;
    try {
        // Every source the display capture lists is a whole screen.
        const QList<RtcScreenSource> sources = RtcDisplayCapture::screens();
        if (!sameSession()) {
            leaveOff();
            co_return;
        }
        if (sources.isEmpty()) {
            throw StateError(noScreenText);
        }
        const std::optional<RtcScreenSource> chosen = co_await _pickReverseScreen(sources);
        if (!chosen || !sameSession()) {
            leaveOff();
            co_return;
        }
        const RtcDisplayCaptureOptions options = RtcDisplayCaptureOptions::fromConstraints(reverseCaptureConstraints(chosen->id));
        const std::shared_ptr<RtcMediaStream> capture = co_await RtcDisplayCapture::capture(options);
        if (!sameSession()) {
            stopCapture(capture);
            leaveOff();
            co_return;
        }
        logReverse(QStringLiteral("screen capture acquired videoTracks=") + QString::number(capture->videoTracks().size()));
        co_await viewer->startReverseMediaShare(capture);
        if (!sameSession()) {
            co_await stopAbandonedShare(viewer);
            leaveOff();
            co_return;
        }
        logReverse(QStringLiteral("browser video track attached and renegotiation completed"));
        logReverse(QStringLiteral("notifying QS to enter reverse mode"));
        const bool accepted = co_await viewer->setReverseScreenActive(true);
        if (!accepted) {
            throw StateError(QStringLiteral("Il QS non ha completato il cambio modalità inversa."));
        }
        logReverse(QStringLiteral("QS accepted reverse mode"));
        if (!sameSession()) {
            co_await stopAbandonedShare(viewer);
            leaveOff();
            co_return;
        }
        _reverseActive = true;
        _updateRemoteView();
        if (_reverseNativeCapture) {
            _restartReverseFrameTimer();
        }
        _reverseStarting = false;
        _updateRemoteView();
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!failure) {
        co_return;
    }
    logReverse(QStringLiteral("start failed: ") + *failure);
    if (sameSession()) {
        _status = QStringLiteral("Condivisione non avviata: ") + *failure;
        _showQueueMessage(*_status);
        _render();
    }
    // The share is stopped on the viewer the start attached it to, whatever became of the screen.
    std::exception_ptr cleanupFailure;
    try {
        co_await viewer->stopReverseScreenShare();
        if (sameSession() && _reverseNativeCapture) {
            co_await _disposeReverseInputEventsClient();
            if (*alive) {
                co_await _stopNativeReverseCapture();
            }
        }
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    leaveOff();
    if (cleanupFailure) {
        std::rethrow_exception(cleanupFailure);
    }
}

QCoro::Task<std::optional<RtcScreenSource>> OperatorScreen::_pickReverseScreen(QList<RtcScreenSource> sources)
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("reverseScreenPicker"));
    dialog->setWindowTitle(QStringLiteral("Seleziona lo schermo da condividere"));
    dialog->setMinimumWidth(420);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(QStringLiteral("Seleziona lo schermo da condividere"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addSpacing(8);
    auto chosen = std::make_shared<std::optional<RtcScreenSource>>();
    for (const RtcScreenSource& source : sources) {
        QString label = source.name;
        auto* option = new QPushButton(label.replace(QLatin1Char('&'), QStringLiteral("&&")));
        option->setObjectName(QStringLiteral("reverseScreenOption"));
        connect(option, &QPushButton::clicked, dialog, [dialog, chosen, source] {
            *chosen = source;
            dialog->accept();
        });
        layout->addWidget(option);
    }
    layout->addSpacing(8);
    auto* cancel = new QPushButton(QStringLiteral("Annulla"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // Closed with the session's other dialogs when the session ends.
    _sessionDialogs.push_back(dialog);
    const int result = co_await dialogResult(dialog);
    co_return result == QDialog::Accepted ? *chosen : std::nullopt;
}

QCoro::Task<void> OperatorScreen::_stopNativeReverseCapture()
{
    const std::shared_ptr<bool> alive = _alive;
    co_await _linkClient->stopCapture();
    if (!*alive) {
        co_return;
    }
    co_await _linkClient->disconnect();
    if (!*alive) {
        co_return;
    }
    co_await _nativeBootstrap->disposeUserWorker();
    if (*alive) {
        _reverseNativeCapture = false;
    }
}

QCoro::Task<void> OperatorScreen::_stopReverseScreenShare()
{
    if (_reverseStopping) {
        co_return;
    }
    logReverse(QStringLiteral("stop requested active=") + yesNo(_reverseActive) + QStringLiteral(" native=") +
               yesNo(_reverseNativeCapture));
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    // A session's end may cut this stop short (its cleanup step waits 2 s, the host up to 8 s): the
    // end resets the reverse state, and what the stop learns later changes nothing.
    auto sameSession = [this, alive, viewer] { return *alive && _viewer == viewer; };
    _reverseStopping = true;
    _reverseFrameTimer.reset();
    try {
        if (_reverseInputEnabled) {
            co_await _setReverseInputEnabled(false);
        }
        if (sameSession()) {
            const bool released = co_await _releaseReversePressedInputs();
            if (!released) {
                logReverse(QStringLiteral("some pressed inputs could not be released before reverse stop"));
            }
        }
        if (viewer && sameSession()) {
            co_await viewer->stopReverseScreenShare();
        }
        if (sameSession()) {
            co_await _disposeReverseInputEventsClient();
        }
        if (sameSession() && _reverseNativeCapture) {
            co_await _stopNativeReverseCapture();
        }
        if (sameSession()) {
            _reverseActive = false;
            _updateRemoteView();
        }
        logReverse(QStringLiteral("stop completed"));
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        logReverse(QStringLiteral("stop aborted before mode ACK: ") + text);
        if (sameSession() && !_endingSession) {
            // The host may still show the shared screen.
            if (_reverseNativeCapture) {
                _restartReverseFrameTimer();
            }
            _showQueueMessage(QStringLiteral("Cambio modalità non confermato: ") + text);
        }
    }
    if (!*alive) {
        co_return;
    }
    if (sameSession()) {
        _reverseStopping = false;
    }
    co_await _restoreMasterWindowAfterReverseInput();
}

void OperatorScreen::_restartReverseFrameTimer()
{
    _reverseFrameTimer = std::make_unique<QTimer>();
    _reverseFrameTimer->setInterval(reverseFrameInterval);
    connect(_reverseFrameTimer.get(), &QTimer::timeout, this, [this] { _sendReverseFrame(); });
    _reverseFrameTimer->start();
}

QCoro::Task<void> OperatorScreen::_sendReverseFrame()
{
    if (!_reverseActive || _reverseFrameInFlight) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _reverseFrameInFlight = true;
    try {
        // Named first: GCC 12 co_await temporaries.
        const LinkFrameChunkOptions chunkOptions{.maxChunks = reverseFrameMaxChunks};
        const std::optional<CapturedFrameChunks> frame = co_await _linkClient->getFrameChunks(
            reverseFrameChunkSize, reverseFrameQuality, reverseFrameMaxDimension, chunkOptions);
        if (*alive && _reverseActive) {
            if (frame) {
                ++_reverseFramesCaptured;
                if (_reverseFramesCaptured == 1 || _reverseFramesCaptured % 50 == 0) {
                    logReverse(QStringLiteral("captured frame=") + QString::number(_reverseFramesCaptured) + QStringLiteral(" size=") +
                               QString::number(frame->width) + QStringLiteral("x") + QString::number(frame->height) +
                               QStringLiteral(" chunks=") + QString::number(frame->chunks.size()));
                }
                if (const std::shared_ptr<RemoteControlViewer> viewer = _viewer) {
                    co_await viewer->sendReverseFrame(*frame);
                }
            } else {
                ++_reverseEmptyCaptures;
                if (_reverseEmptyCaptures == 1 || _reverseEmptyCaptures % 50 == 0) {
                    logReverse(QStringLiteral("native capture returned no frame emptyCount=") + QString::number(_reverseEmptyCaptures));
                }
            }
        }
    } catch (const std::exception& error) {
        logReverse(QStringLiteral("frame capture/send failed: ") + errorText(error));
        ZembraDiagnostics::print(QStringLiteral("Zembra reverse screen frame error: ") + errorText(error));
    }
    if (*alive) {
        _reverseFrameInFlight = false;
    }
}

QCoro::Task<void> OperatorScreen::_selectReverseMonitor(ScreenMonitor monitor)
{
    if (!_reverseActive || !_reverseNativeCapture || _monitorSwitching) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _monitorSwitching = true;
    _updateRemoteView();
    try {
        // Named first: GCC 12 co_await temporaries.
        const LinkStartCaptureOptions captureOptions{.monitor = monitor.index};
        const bool started = co_await _linkClient->startCapture(captureOptions);
        if (!started) {
            throw StateError(QStringLiteral("Il monitor selezionato non è catturabile."));
        }
        if (*alive) {
            _reverseMonitorIndex = monitor.index;
        }
    } catch (const std::exception& error) {
        if (*alive) {
            _showQueueMessage(QStringLiteral("Cambio monitor inverso non riuscito: ") + errorText(error));
        }
    }
    if (*alive) {
        _monitorSwitching = false;
        _updateRemoteView();
    }
}

void OperatorScreen::_handleReverseInput(const Json& event)
{
    if (!_reverseInputEnabled || !_reverseActive) {
        return;
    }
    std::optional<ReverseInputEvent> input;
    try {
        input = readReverseInputEvent(event);
    } catch (const FormatError& error) {
        // The receiver's input drives this machine: nothing doubtful reaches the injection.
        logReverse(QStringLiteral("reverse input rejected type=") + json::text(event, "type") + QStringLiteral(" error=") +
                   error.message());
        return;
    }
    if (!input) {
        return;
    }
    ++_reverseInputEventCount;
    if (_reverseInputEventCount == 1 || _reverseInputEventCount % 100 == 0) {
        logReverse(QStringLiteral("reverse input event=") + QString::number(_reverseInputEventCount) + QStringLiteral(" type=") +
                   input->type);
    }
    using Kind = ReverseInputEvent::Kind;
    ZembraLinkClient& client = _reverseInputEvents();
    switch (input->kind) {
    case Kind::mouseMove:
        _queueReverseMouseMove(input->x, input->y);
        return;
    case Kind::mouseDown:
        _sendReverseInputEvent(input->type, client.sendMouseClick(input->button, input->x, input->y));
        return;
    case Kind::mouseUp:
        _sendReverseInputEvent(input->type, client.sendMouseClick(input->button, input->x, input->y, {.isDown = false}));
        return;
    case Kind::mouseWheel:
        _sendReverseInputEvent(input->type, client.sendMouseWheel(input->deltaY));
        return;
    case Kind::keyDown:
    case Kind::keyUp:
        _sendReverseInputEvent(input->type, client.sendKey(input->key, input->kind == Kind::keyDown));
        return;
    }
}

void OperatorScreen::_queueReverseMouseMove(double x, double y)
{
    _pendingReverseMouseMove = QPointF(x, y);
    if (!_drainingReverseMouseMoves) {
        _drainReverseMouseMoves();
    }
}

QCoro::Task<void> OperatorScreen::_drainReverseMouseMoves()
{
    const std::shared_ptr<bool> alive = _alive;
    auto mayInject = [this, alive] { return *alive && _reverseInputEnabled && _reverseActive; };
    _drainingReverseMouseMoves = true;
    std::exception_ptr failure;
    try {
        while (mayInject() && _pendingReverseMouseMove) {
            const QPointF point = *std::exchange(_pendingReverseMouseMove, std::nullopt);
            const MouseMoveEvent move{point.x(), point.y()};
            QCoro::Task<bool> injection = _reverseInputEvents().sendInput(move);
            co_await _sendReverseInputEvent(QStringLiteral("MouseMove"), std::move(injection));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    _drainingReverseMouseMoves = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> OperatorScreen::_sendReverseInputEvent(QString type, QCoro::Task<bool> injection)
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        const bool accepted = co_await std::move(injection);
        if (!*alive) {
            co_return;
        }
        if (accepted) {
            ++_reverseInputAccepted;
            const bool move = type == QStringLiteral("MouseMove");
            if (!move || _reverseInputAccepted == 1 || _reverseInputAccepted % 100 == 0) {
                logReverse(QStringLiteral("native input accepted count=") + QString::number(_reverseInputAccepted) +
                           QStringLiteral(" type=") + type);
            }
        } else {
            logReverse(QStringLiteral("local input injection failed type=") + type + QStringLiteral(" connected=") +
                       yesNo(_reverseInputLinkClient && _reverseInputLinkClient->isConnected()));
        }
    } catch (const std::exception& error) {
        logReverse(QStringLiteral("local input injection error type=") + type + QStringLiteral(" error=") + errorText(error));
    }
}

QCoro::Task<void> OperatorScreen::_toggleReverseInput()
{
    if (_reverseInputEnabled) {
        co_await _setReverseInputEnabled();
    }
}

QCoro::Task<void> OperatorScreen::_setReverseInputEnabled(bool restoreWindow)
{
    const std::shared_ptr<bool> alive = _alive;
    if (_reverseInputEnabled) {
        _reverseInputEnabled = false;
        _updateRemoteView();
    }
    if (const std::shared_ptr<RemoteControlViewer> viewer = _viewer) {
        const bool acknowledged = co_await viewer->setReverseInputEnabled(false);
        if (!acknowledged) {
            logReverse(QStringLiteral("QS did not ACK reverse input revocation; continuing local cleanup"));
        }
        if (!*alive) {
            co_return;
        }
    }
    const bool released = co_await _releaseReversePressedInputs();
    if (!released) {
        logReverse(QStringLiteral("some pressed inputs could not be released after permission revoke"));
    }
    if (!*alive) {
        co_return;
    }
    if (restoreWindow) {
        co_await _restoreMasterWindowAfterReverseInput();
        if (!*alive) {
            co_return;
        }
    }
    co_await _disposeReverseInputEventsClient();
    if (*alive && !_reverseActive) {
        co_await _stopNativeReverseCapture();
    }
}

QCoro::Task<bool> OperatorScreen::_releaseReversePressedInputs()
{
    ZembraLinkClient& client = _reverseInputLinkClient ? *_reverseInputLinkClient : *_linkClient;
    const int port = client.port();
    const bool released = co_await client.releasePressedInputs();
    logReverse(QStringLiteral("pressed reverse inputs released=") + yesNo(released) + QStringLiteral(" port=") +
               QString::number(port));
    co_return released;
}

namespace {

// At disposal the screen's clients go with it: the release runs on a client of its own.
QCoro::Task<void> releaseAndDisconnect(std::unique_ptr<ZembraLinkClient> client)
{
    const bool released = co_await client->releasePressedInputs();
    logReverse(QStringLiteral("pressed reverse inputs released=") + yesNo(released) + QStringLiteral(" port=") +
               QString::number(client->port()));
    co_await client->disconnect();
}

QCoro::Task<void> revokeReverseInput(std::shared_ptr<RemoteControlViewer> viewer)
{
    try {
        co_await viewer->setReverseInputEnabled(false);
    } catch (...) {
    }
}

}  // namespace

QCoro::Task<void> OperatorScreen::_restoreMasterWindowAfterReverseInput()
{
    if (!_minimizedForReverseInput) {
        co_return;
    }
    _minimizedForReverseInput = false;
    try {
        co_await WindowManager::instance().restore();
        co_await WindowManager::instance().focus();
        logReverse(QStringLiteral("Master window restored after reverse input"));
    } catch (const std::exception& error) {
        logReverse(QStringLiteral("could not restore Master window after reverse input: ") + errorText(error));
    }
}

ZembraLinkClient& OperatorScreen::_reverseInputEvents()
{
    if (!_reverseInputLinkClient) {
        _reverseInputLinkClient = _linkClient->createSiblingClient();
    }
    return *_reverseInputLinkClient;
}

QCoro::Task<void> OperatorScreen::_disposeReverseInputEventsClient()
{
    if (std::unique_ptr<ZembraLinkClient> client = std::exchange(_reverseInputLinkClient, nullptr)) {
        co_await client->disconnect();
    }
}

void OperatorScreen::_disposeReverseInput()
{
    if (_reverseInputEnabled && _viewer) {
        revokeReverseInput(_viewer);
    }
    _reverseInputEnabled = false;
    std::unique_ptr<ZembraLinkClient> client =
        _reverseInputLinkClient ? std::exchange(_reverseInputLinkClient, nullptr) : _linkClient->createSiblingClient();
    releaseAndDisconnect(std::move(client));
}

void OperatorScreen::_clearReverseState()
{
    _reverseFrameTimer.reset();
    _reverseSupported = false;
    _reverseActive = false;
    _reverseStarting = false;
    _reverseStopping = false;
    _reverseInputEnabled = false;
    _pendingReverseMouseMove.reset();
}

}  // namespace zembra
