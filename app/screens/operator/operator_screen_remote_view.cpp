/*
 * Builds the page that shows the remote screen and keeps it in step with the session. Most actions
 * change a member flag and then call _updateRemoteView, which derives from those flags which
 * picture, note, spinner and controls are visible. Video arrives as a stream whose first track
 * feeds the renderer, and JPEG frames go through a decoder to two surfaces. The page must be built
 * before the renderer is initialised, since the renderer's callbacks use the video surface.
 * Actions that wait for the window or the viewer are coroutines, which check a shared alive flag
 * before they touch the screen again.
 */
#include "app/screens/operator/operator_screen.h"

#include "app/screens/operator/operator_remote_toolbar.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/remote_surfaces.h"
#include "app/widgets/sliding_top_panel.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/zembra_icons.h"
#include "platform/errors/errors.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "platform/webrtc/rtc_video_view.h"
#include "platform/window/window_manager.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QToolButton>
#include <cmath>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// The toolbar hides itself this long after it was shown.
constexpr auto controlsAutoHide = 4s;
// The back button fades; the toolbar fades and slides away.
constexpr int backButtonFadeMs = 180;
constexpr int toolbarSlideMs = 240;
// At 1.0 the content just fills the view, so zooming out stops there.
constexpr double minViewerScale = 1.0;
constexpr double maxViewerScale = 5.0;

// The opacity becomes a style sheet alpha from 0 to 255, cut to a whole number: 0.54 gives 137.
// Plain text format keeps markup in the text from being interpreted.
QLabel* centredNote(const QString& text, double opacity)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, %1); background: transparent;").arg(int(opacity * 255)));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// Fades through an opacity effect that is created on first use and then reused. A widget fading in
// is shown at once, while one fading out stays shown until its animation has finished.
void fade(QWidget* widget, bool visible)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        // Starts from what is on screen now, so the first fade of a visible widget runs from 1.0
        // and that of a hidden one from 0.0.
        effect->setOpacity(widget->isHidden() ? 0.0 : 1.0);
        widget->setGraphicsEffect(effect);
    }
    // No start value is set, so the animation begins at the effect's current opacity and a fade
    // that starts halfway does not jump.
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(backButtonFadeMs);
    animation->setEndValue(visible ? 1.0 : 0.0);
    // Hidden controls take no pointer events.
    widget->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    if (visible) {
        widget->show();
    } else {
        QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget, effect] {
            if (effect->opacity() == 0.0) {
                widget->hide();
            }
        });
    }
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// Picks the surface that takes keyboard focus, video before JPEG frames. Visibility is asked
// relative to the viewport, so the answer follows the choice made in _updateRemoteView even while
// the page itself is not on screen. Null means that neither picture is shown, for example while
// the technician's own screen is shared.
RemotePointerSurface* OperatorScreen::remoteSurface() const
{
    if (_videoSurface && _videoSurface->isVisibleTo(_viewport)) {
        return _videoSurface;
    }
    if (_frameSurface && _frameSurface->isVisibleTo(_viewport)) {
        return _frameSurface;
    }
    return nullptr;
}

// Everything shares cell 0,0 of its grid, so widgets lie on top of one another and later ones are
// above earlier ones. The pictures, the note and the spinner are content of the viewport and take
// part in its zoom; the chip, the reconnecting box and the buttons lie outside it and keep their
// size.
void OperatorScreen::_buildRemoteView()
{
    _remotePage = new QWidget;
    _remotePage->setObjectName(QStringLiteral("remoteView"));
    _remotePage->setAutoFillBackground(true);
    QPalette black = _remotePage->palette();
    black.setColor(QPalette::Window, Qt::black);
    _remotePage->setPalette(black);
    auto* grid = new QGridLayout(_remotePage);
    grid->setContentsMargins(0, 0, 0, 0);

    _viewport = new RemoteViewerViewport;
    _viewport->onWheel = [this](QWheelEvent* event, QPointF position) { _handleViewerScroll(event, position); };
    _viewport->onPanZoom = [this](QPointF position, QPointF panDelta) { _handleViewerPanZoom(position, panDelta); };
    // Changes made in the viewport itself come back here, so scroll mapping and the next zoom step
    // start from the transform in use. Only the copy is stored: the viewport already has the new
    // value.
    _viewport->onTransformChanged = [this](const QTransform& transform) { _viewerTransform = transform; };
    auto* content = new QWidget;
    auto* stack = new QGridLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    _viewerMessage = centredNote(QString(), 0.54);
    stack->addWidget(_viewerMessage, 0, 0);
    const RemotePointerSurface::Callbacks frameCallbacks{
        .onPointerMove = [this](QPointF point) { _sendMouseMove(point); },
        .onPointerButton = [this](int button, QPointF point, bool pressed) { _sendMouseButton(button, point, pressed); },
        .onKey = [this](QKeyEvent* event) { _sendRemoteFrameKey(event); },
        .onFocusLost = [this] { _releaseMacInputsOnBlur(); },
    };
    _frameSurface = new RemoteFrameSurface(frameCallbacks);
    stack->addWidget(_frameSurface, 0, 0);
    // The video surface shares the pointer and focus handlers and replaces only the key handler,
    // because held keys repeat over video but not over JPEG frames.
    RemotePointerSurface::Callbacks videoCallbacks = frameCallbacks;
    videoCallbacks.onKey = [this](QKeyEvent* event) { _sendRemoteVideoKey(event); };
    _videoSurface = new RemoteVideoMouseSurface(videoCallbacks);
    stack->addWidget(_videoSurface, 0, 0);
    // The JPEG picture covers the video until its first frame shows; the pointer goes through it.
    _previewFrame = new RemoteFrameSurface(RemotePointerSurface::Callbacks{});
    _previewFrame->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Keyboard focus has to stay on the video surface below, which is the one that sends input.
    _previewFrame->setFocusPolicy(Qt::NoFocus);
    stack->addWidget(_previewFrame, 0, 0);
    auto* spinnerHolder = new QWidget;
    auto* spinnerLayout = new QHBoxLayout(spinnerHolder);
    spinnerLayout->addWidget(new BusySpinner(32), 0, Qt::AlignCenter);
    _viewerSpinner = spinnerHolder;
    stack->addWidget(_viewerSpinner, 0, 0);
    _viewport->setContent(content);
    grid->addWidget(_viewport, 0, 0);

    _viewOnlyChip = new QLabel(QStringLiteral("Sola visione · attendi il consenso sul Mac remoto"));
    _viewOnlyChip->setTextFormat(Qt::PlainText);
    _viewOnlyChip->setAttribute(Qt::WA_TransparentForMouseEvents);
    _viewOnlyChip->setStyleSheet(QStringLiteral("background: rgba(33, 33, 33, 220); color: white; border-radius: 12px; padding: 6px 12px;"));
    grid->addWidget(_viewOnlyChip, 0, 0, Qt::AlignTop | Qt::AlignLeft);

    _reconnectingBox = new QWidget;
    _reconnectingBox->setObjectName(QStringLiteral("reconnecting"));
    _reconnectingBox->setStyleSheet(QStringLiteral("#reconnecting { background: rgba(0, 0, 0, 200); border-radius: 8px; } QLabel { color: white; }"));
    auto* reconnectingLayout = new QHBoxLayout(_reconnectingBox);
    reconnectingLayout->addWidget(new BusySpinner(16));
    auto* reconnectingText = new QLabel(QStringLiteral("Riconnessione… ricerca fino a 120 secondi"));
    reconnectingText->setTextFormat(Qt::PlainText);
    reconnectingLayout->addWidget(reconnectingText);
    grid->addWidget(_reconnectingBox, 0, 0, Qt::AlignTop | Qt::AlignLeft);

    _backButton = new QToolButton;
    _backButton->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::arrowBack, Qt::white));
    _backButton->setToolTip(QStringLiteral("Torna alle connessioni"));
    _backButton->setAccessibleName(QStringLiteral("Torna alle connessioni"));
    _backButton->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0, 0, 0, 160); border-radius: 16px; padding: 6px; }"));
    connect(_backButton, &QToolButton::clicked, this, [this] { _endSession(); });
    auto* backHolder = new QWidget;
    auto* backLayout = new QHBoxLayout(backHolder);
    backLayout->setContentsMargins(8, 8, 8, 8);
    backLayout->addWidget(_backButton);
    grid->addWidget(backHolder, 0, 0, Qt::AlignTop | Qt::AlignLeft);

    // Below the back button; placed by hand so it can slide away over the view.
    _toolbarPanel = new SlidingTopPanel({.margins = QMargins(12, 56, 12, 0), .durationMs = toolbarSlideMs}, _remotePage);
    _toolbarPanel->setObjectName(QStringLiteral("toolbarPanel"));
    _toolbarPanel->setStyleSheet(QStringLiteral("#toolbarPanel { background: rgba(250, 250, 252, 245); border-radius: 12px; }"));
    auto* panelLayout = new QHBoxLayout(_toolbarPanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    _toolbar = new OperatorRemoteToolbar(*this);
    panelLayout->addWidget(_toolbar);

    _controlsToggle = new QToolButton;
    _controlsToggle->setObjectName(QStringLiteral("controlsToggle"));
    _controlsToggle->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0, 0, 0, 180); border-radius: 10px; padding: 2px 10px; }"));
    connect(_controlsToggle, &QToolButton::clicked, this, [this] { _toggleViewerControls(); });
    grid->addWidget(_controlsToggle, 0, 0, Qt::AlignTop | Qt::AlignHCenter);
    _controlsToggle->raise();

    // The timer fires once per showing of the controls. Outside a connected session the timeout
    // leaves them as they are.
    _controlsHideTimer.setSingleShot(true);
    connect(&_controlsHideTimer, &QTimer::timeout, this, [this] {
        if (*_alive && _sessionState == RemoteSessionState::connected) {
            _controlsVisible = false;
            _updateRemoteView();
        }
    });
    _pages->addWidget(_remotePage);
}

// The one place that turns session state into visible widgets. It may be called at any time and
// repeatedly: before the page exists it does nothing, and the control animations start only when
// their state has changed.
void OperatorScreen::_updateRemoteView()
{
    if (!_remotePage) {
        return;
    }
    // While the technician's own screen is shared, the receiver's picture gives way to a note.
    const bool sharing = _reverseActive;
    // Video and JPEG frames exclude each other: video needs a stream and a ready renderer, frames
    // need that there is no stream. With a stream but no ready renderer neither shows, and the
    // spinner takes their place.
    const bool videoShown = !sharing && _screenStream && _screenRendererReady;
    _viewerMessage->setVisible(sharing || (!_screenStream && !_lastFrame));
    _viewerMessage->setText(sharing ? QStringLiteral("Stai condividendo il tuo schermo con il PC remoto.")
                                    : QStringLiteral("In attesa del primo frame…"));
    _viewerMessage->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, %1); background: transparent;")
                                      .arg(int((sharing ? 0.70 : 0.54) * 255)));
    const bool frameShown = !sharing && !_screenStream && _lastFrame;
    _frameSurface->setVisible(frameShown);
    _videoSurface->setVisible(videoShown);
    if (_screenRenderer) {
        _videoSurface->setVideoSize(_screenRenderer->videoWidth(), _screenRenderer->videoHeight());
    }
    // Covers the video only until its first frame has been drawn, and only if a JPEG frame exists
    // to show. Raising it cannot hide the spinner, because the spinner needs a renderer that is
    // not ready and this picture needs one that is.
    _previewFrame->setVisible(videoShown && !_desktopVideoReady && _lastFrame);
    _previewFrame->raise();
    _viewerSpinner->setVisible(!sharing && _screenStream && !_screenRendererReady);
    if (_sessionState == RemoteSessionState::connected) {
        // Focus moves to the picture so that typing reaches the remote side at once. It is left
        // alone when the surface already has it, when this screen is not visible, or when a modal
        // dialog is open, which would otherwise lose its keyboard input.
        if (RemotePointerSurface* surface = remoteSurface(); surface && !surface->hasFocus() && isVisible() &&
                                                            !QApplication::activeModalWidget()) {
            surface->setFocus(Qt::OtherFocusReason);
        }
    }

    _viewOnlyChip->setVisible(!_reconnecting && _macInputGranted == false);
    _reconnectingBox->setVisible(_reconnecting);
    _backButton->setEnabled(!_endingSession);
    // _controlsShown holds the state last animated. Without this comparison each refresh, such as
    // one caused by a video resize, would start the fade again.
    if (_controlsShown != _controlsVisible) {
        _controlsShown = _controlsVisible;
        // The holder is faded rather than the button, so the whole corner stops taking pointer
        // events and clicks there reach the picture.
        fade(_backButton->parentWidget(), _controlsVisible);
        _toolbarPanel->setShown(_controlsVisible);
    }
    _controlsToggle->setIcon(ZembraIcons::icon(_controlsVisible ? ZembraIcons::Symbol::arrowUp : ZembraIcons::Symbol::arrowDown,
                                               Qt::white));
    _controlsToggle->setToolTip(_controlsVisible ? QStringLiteral("Nascondi controlli") : QStringLiteral("Mostra controlli"));
    _toolbar->refresh();
}

void OperatorScreen::_hideControls()
{
    _controlsVisible = false;
    _controlsHideTimer.stop();
    _updateRemoteView();
}

void OperatorScreen::_toggleViewerControls()
{
    if (!*_alive || _sessionState != RemoteSessionState::connected) {
        return;
    }
    // A timeout left over from an earlier showing must not hide controls that have just been
    // opened again.
    _controlsHideTimer.stop();
    _controlsVisible = !_controlsVisible;
    if (_controlsVisible) {
        _controlsHideTimer.start(controlsAutoHide);
    }
    _updateRemoteView();
}

// Keeps the screen's copy and the viewport's transform equal. The copy is stored even before the
// viewport exists.
void OperatorScreen::_setViewerTransform(const QTransform& transform)
{
    _viewerTransform = transform;
    if (_viewport) {
        _viewport->setViewerTransform(transform);
    }
}

void OperatorScreen::_fitViewerToScreen()
{
    _setViewerTransform(QTransform());
}

// The factor multiplies the current zoom, and the limits apply to the product: at 4.0 a factor of
// 1.5 asks for 6.0 and ends at 5.0.
void OperatorScreen::_changeViewerScale(double factor)
{
    _setViewerScale(largestAxisScale(_viewerTransform) * factor);
}

// Moves the view's middle to the origin, scales, and moves it back; QTransform products apply the
// left factor first. In an 800 by 600 view at scale 2 the point (400, 300) stays in place and (0,
// 0) goes to (-400, -300). At scale 1 the result is the identity, the same as fitting to the
// screen.
void OperatorScreen::_setViewerScale(double scale)
{
    const double clamped = std::clamp(scale, minViewerScale, maxViewerScale);
    const QSizeF size = _viewport ? QSizeF(_viewport->size()) : QSizeF();
    const double halfWidth = size.width() / 2;
    const double halfHeight = size.height() / 2;
    // Centred on the middle of the view; an earlier pan is dropped.
    _setViewerTransform(QTransform::fromTranslate(-halfWidth, -halfHeight) * QTransform::fromScale(clamped, clamped) *
                        QTransform::fromTranslate(halfWidth, halfHeight));
}

QCoro::Task<void> OperatorScreen::_syncFullScreenState()
{
    // The coroutine holds its own reference to the flag, because the screen may be destroyed while
    // it waits and its members could then no longer be read.
    const std::shared_ptr<bool> alive = _alive;
    try {
        const bool fullScreen = co_await WindowManager::instance().isFullScreen();
        if (*alive) {
            _fullScreen = fullScreen;
        }
    } catch (const std::exception&) {
        // No window yet: the view starts windowed.
    }
}

// The next state comes from the window and not from _fullScreen, so a change made outside this
// screen does not turn the toggle the wrong way round. The member is updated only after the window
// call has returned without an exception.
QCoro::Task<void> OperatorScreen::_toggleFullScreen()
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        WindowManager& window = WindowManager::instance();
        const bool next = !(co_await window.isFullScreen());
        co_await window.setFullScreen(next);
        if (*alive) {
            _fullScreen = next;
            _updateRemoteView();
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra full screen change failed: ") + errorText(error));
    }
}

QCoro::Task<void> OperatorScreen::_fitRemoteToWindow()
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        WindowManager& window = WindowManager::instance();
        // Full screen is left before maximising, so the window ends up maximised whichever state
        // it started in.
        if (co_await window.isFullScreen()) {
            co_await window.setFullScreen(false);
        }
        co_await window.maximize();
        if (*alive) {
            _fullScreen = false;
            _updateRemoteView();
        }
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Zembra window fit failed: ") + errorText(error));
    }
}

// Reached from Escape on either surface. Without a window, or when it is already windowed, nothing
// changes.
QCoro::Task<void> OperatorScreen::_exitFullScreen()
{
    const std::shared_ptr<bool> alive = _alive;
    WindowManager& window = WindowManager::instance();
    if (!window.window() || !(co_await window.isFullScreen())) {
        co_return;
    }
    co_await window.setFullScreen(false);
    if (*alive) {
        _fullScreen = false;
        _updateRemoteView();
    }
}

// One change runs at a time: the flag blocks a second request until the first is answered, and the
// refresh before the wait lets the toolbar reflect it. The viewer is held by a local shared
// pointer so that it outlives the wait even if the session drops it.
QCoro::Task<void> OperatorScreen::_selectDesktopVideoQuality(DesktopVideoQualityPreset preset)
{
    if (!_viewer || _sessionState != RemoteSessionState::connected || _changingDesktopVideoQuality ||
        !_desktopVideoQualityAvailable) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    _changingDesktopVideoQuality = true;
    _updateRemoteView();
    const bool applied = co_await viewer->setDesktopVideoQuality(preset);
    if (!*alive) {
        co_return;
    }
    _changingDesktopVideoQuality = false;
    _snackBar->hideMessage();
    if (applied) {
        // The figures are the ones held when the answer arrives, so they can still describe the
        // stream before the new profile takes effect. A value not yet reported appears as a dash:
        // width 1280 with no height reads "1280×—".
        auto value = [](const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("—"); };
        const std::optional<DesktopVideoStats> stats = _desktopVideoStats;
        const QString transport =
            !_screenStream ? QStringLiteral("Trasporto JPEG. ")
                           : QStringLiteral("Invio attuale: ") + value(stats ? stats->frameWidth : std::nullopt) +
                                 QStringLiteral("×") + value(stats ? stats->frameHeight : std::nullopt) +
                                 QStringLiteral(", ") + value(stats ? stats->bitrateKbps : std::nullopt) +
                                 QStringLiteral(" kbps. ");
        _showQueueMessage(QStringLiteral("Profilo ") + preset.label() + QStringLiteral(" applicato. ") + transport +
                              QStringLiteral("Il cambio può richiedere alcuni secondi."),
                          5s);
    } else {
        _showQueueMessage(QStringLiteral("Il QS remoto non ha applicato il profilo video. Verifica che sia aggiornato e riprova."));
    }
    _updateRemoteView();
}

// The new mode is shown at once and rolled back if the viewer throws. Choosing the manual mode
// already in force is ignored, while the same mode is still accepted when it was not chosen by
// hand. Choosing automatic clears the manual mark.
QCoro::Task<void> OperatorScreen::_selectIceTransportMode(IceTransportMode mode)
{
    if (!_viewer || _sessionState != RemoteSessionState::connected || _changingIceMode ||
        (_manualIceMode && mode == _iceMode)) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    // Both values are saved before they are overwritten, since the rollback needs the mode and its
    // manual mark as a pair.
    const IceTransportMode previousMode = _iceMode;
    const bool previousManual = _manualIceMode;
    _iceMode = mode;
    _manualIceMode = mode != IceTransportMode::automatic;
    _changingIceMode = true;
    _updateRemoteView();
    try {
        co_await viewer->setIceTransportMode(mode);
    } catch (const std::exception& error) {
        if (*alive) {
            _iceMode = previousMode;
            _manualIceMode = previousManual;
            _showQueueMessage(QStringLiteral("Cambio ICE non riuscito: ") + errorText(error));
        }
    }
    if (*alive) {
        _changingIceMode = false;
        _updateRemoteView();
    }
}

// Unlike the ICE mode, the monitor index changes only after the host has confirmed, so the toolbar
// keeps the old monitor until then. A refusal and an exception both end up in failure and share
// one message. Switching is refused while the technician's own screen is shared.
QCoro::Task<void> OperatorScreen::_selectRemoteMonitor(ScreenMonitor monitor)
{
    if (!_viewer || _monitorSwitching || _sessionState != RemoteSessionState::connected || _reverseActive) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    _monitorSwitching = true;
    _updateRemoteView();
    std::optional<QString> failure;
    try {
        const bool switched = co_await viewer->setMonitor(monitor.index);
        if (!switched) {
            failure = QStringLiteral("Il dispositivo remoto non ha cambiato monitor.");
        }
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // A session that ended meanwhile cleared the flag; its late answer changes nothing.
    if (!*alive || _viewer != viewer) {
        co_return;
    }
    if (failure) {
        _showQueueMessage(QStringLiteral("Cambio monitor non riuscito: ") + *failure);
    } else {
        _remoteMonitorIndex = monitor.index;
    }
    _monitorSwitching = false;
    _updateRemoteView();
}

// Asks the host for the opposite of the last request sent. The screen's state, the viewer's state
// and the control channel must all allow sending; otherwise nothing is sent and the flag stays as
// it was.
void OperatorScreen::_toggleRemoteWallpaper()
{
    if (!*_alive || _sessionState != RemoteSessionState::connected) {
        return;
    }
    const bool visible = !_remoteWallpaperVisible;
    // The flag follows what was asked of the host, so only a request that was sent changes it.
    if (!_viewer || _viewer->state() != RemoteSessionState::connected ||
        _viewer->controlChannelStateForDebug() != QStringLiteral("open")) {
        return;
    }
    _viewer->setRemoteWallpaperVisible(visible);
    _remoteWallpaperVisible = visible;
    _updateRemoteView();
}

void OperatorScreen::_minimizeHost()
{
    if (_viewer) {
        _viewer->minimizeHostWindow();
    }
}

// Creates the renderer and joins it to the video view in both directions: frames go to the view,
// and the view's size goes back as the size to fit. The callbacks hold the alive flag because they
// can run after the screen is gone.
void OperatorScreen::_initializeScreenRenderer()
{
    _screenRenderer = std::make_unique<RtcVideoRenderer>();
    const std::shared_ptr<bool> alive = _alive;
    _screenRenderer->setCallbacks({
        .onFrame =
            [this, alive](const QImage& frame) {
                if (!*alive) {
                    return;
                }
                _videoSurface->videoView()->setFrame(frame);
                if (_screenStream && frame.width() > 0 && frame.height() > 0) {
                    _markDesktopVideoReady();
                }
            },
        .onResize = [this, alive](QSize) {
            // The size argument is not needed, as the refresh reads the new width and height from
            // the renderer and passes them to the video surface.
            if (*alive) {
                _updateRemoteView();
            }
        },
        .onFirstFrame = {},
    });
    _videoSurface->videoView()->setOnResize([this, alive](QSize size) {
        if (*alive && _screenRenderer) {
            _screenRenderer->setFitSize(size);
        }
    });
    // Set before the sync, which returns early while the renderer is not ready. The sync then
    // picks up a stream that arrived before the renderer existed.
    _screenRendererReady = true;
    _syncVideoSource();
}

// Connects the renderer to the stream's first video track, or to none. It can be called
// repeatedly, because an unchanged track is not set again. When the track goes away, an empty
// image replaces the last picture so that it does not linger.
void OperatorScreen::_syncVideoSource()
{
    if (!_screenRenderer || !_screenRendererReady) {
        return;
    }
    std::shared_ptr<RtcMediaStreamTrack> track;
    if (_screenStream && !_screenStream->videoTracks().isEmpty()) {
        track = _screenStream->videoTracks().first();
    }
    if (track != _screenRenderer->source()) {
        _screenRenderer->setSource(track);
        if (!track) {
            _videoSurface->videoView()->setFrame(QImage());
        }
    }
}

// A new stream starts as not ready, so the JPEG picture covers it again until its first frame
// arrives. Statistics are dropped only when the stream ends; replacing one stream with another
// keeps them until newer ones come.
void OperatorScreen::_setScreenStream(std::shared_ptr<RtcMediaStream> stream)
{
    _screenStream = std::move(stream);
    _desktopVideoReady = false;
    if (!_screenStream) {
        _desktopVideoStats.reset();
    }
    _syncVideoSource();
    _updateRemoteView();
}

void OperatorScreen::_decodeFrame(const RemoteFrame& frame)
{
    // One decode per frame, off the event loop, for both pictures; only the newest frame waits.
    if (!_frameDecoder) {
        _frameDecoder = std::make_unique<RemoteFrameDecoder>([this](const QImage& picture, const RemoteFrame& decoded) {
            // Both surfaces get each decoded picture even while hidden, so either one already has
            // the latest picture when it becomes visible.
            _frameSurface->setFrame(decoded, picture);
            _previewFrame->setFrame(decoded, picture);
        });
    }
    _frameDecoder->decode(frame);
}

// Called for each non-empty video frame, but only the first one after a stream is set gets past
// the check. The JPEG cover is therefore removed once and the viewer is told once per stream.
void OperatorScreen::_markDesktopVideoReady()
{
    if (!*_alive || !_screenStream || _desktopVideoReady) {
        return;
    }
    _desktopVideoReady = true;
    _updateRemoteView();
    if (_viewer) {
        _viewer->notifyDesktopVideoReady();
    }
}

// Gives an empty string while no snack bar exists.
QString OperatorScreen::snackBarText() const
{
    return _snackBar ? _snackBar->currentText() : QString();
}

}  // namespace zembra
