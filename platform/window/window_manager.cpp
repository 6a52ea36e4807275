/*
 * Controls one top-level window and passes its focus, restore and close events on to listeners.
 * ensureInitialized must come first: it picks the window and installs the event filter, and the
 * other window operations throw StateError without it. Most operations finish within the call,
 * while full-screen and maximize changes wait for the window system. That wait is shared between
 * changeState, which stores a completer, and the event filter, which completes it. The filter also
 * enforces the ban on maximizing when the window system ignores the hint.
 */
#include "platform/window/window_manager.h"

#include "platform/errors/errors.h"

#include <QEvent>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace zembra {

WindowManager& WindowManager::instance()
{
    // Allocated once and never deleted, so it remains usable while other static objects are
    // destroyed at exit.
    static WindowManager* manager = new WindowManager;
    return *manager;
}

QCoro::Task<void> WindowManager::ensureInitialized(QWidget* window)
{
    // The first window wins: later calls and a null window change nothing. A child widget may be
    // passed, since window() climbs to its top-level widget, where the events arrive.
    if (!_window && window) {
        _window = window->window();
        _window->installEventFilter(this);
    }
    co_return;
}

// When a coroutine below calls this, the StateError is held in its task and appears when the task
// is awaited. waitUntilReadyToShow is a plain function and throws straight to its caller.
QWidget& WindowManager::requireWindow() const
{
    if (!_window) {
        throw StateError(QStringLiteral("Window manager has no window."));
    }
    return *_window;
}

void WindowManager::waitUntilReadyToShow(const WindowOptions& options, std::function<QCoro::Task<void>()> callback)
{
    QWidget& window = requireWindow();
    if (options.minimumSize) {
        window.setMinimumSize(*options.minimumSize);
    }
    if (options.size) {
        window.resize(*options.size);
    }
    if (options.title) {
        window.setWindowTitle(*options.title);
    }
    window.setWindowFlag(Qt::FramelessWindowHint, options.titleBarStyle == TitleBarStyle::hidden);
    if (options.center) {
        QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
        if (screen) {
            // Uses the size set above, so centring has to follow the resize. An 800x600 window in
            // an available area of 1920x1040 at the origin lands at (560, 220).
            QRect frame(QPoint(0, 0), window.size());
            frame.moveCenter(screen->availableGeometry().center());
            window.move(frame.topLeft());
        }
    }
    // The window is ready once the options have reached it, on the next turn of the loop.
    QTimer::singleShot(0, this, [callback = std::move(callback)] {
        if (callback) {
            callback();
        }
    });
}

void WindowManager::applyFlags()
{
    QWidget& window = requireWindow();
    const bool wasVisible = window.isVisible();
    // CustomizeWindowHint switches off the default decorations, so the title bar gets just the
    // parts listed here and below.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint;
    flags.setFlag(Qt::WindowMinimizeButtonHint, _minimizable);
    flags.setFlag(Qt::WindowMaximizeButtonHint, _maximizable);
    // The flags are built from scratch, so the frameless choice made in waitUntilReadyToShow has
    // to be carried over or it would be lost.
    flags.setFlag(Qt::FramelessWindowHint, window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Leaving early spares a visible window from being hidden and shown again for no change.
    if (window.windowFlags() == flags) {
        return;
    }
    window.setWindowFlags(flags);
    // Changing flags hides a shown window.
    if (wasVisible) {
        window.show();
    }
}

QCoro::Task<void> WindowManager::setMinimizable(bool minimizable)
{
    _minimizable = minimizable;
    applyFlags();
    co_return;
}

QCoro::Task<void> WindowManager::setMaximizable(bool maximizable)
{
    _maximizable = maximizable;
    applyFlags();
    // Removing the button doesn't affect a window that is already maximized, so it is taken out of
    // that state here.
    if (!maximizable && _window && _window->isMaximized()) {
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
    }
    co_return;
}

QCoro::Task<void> WindowManager::show()
{
    QWidget& window = requireWindow();
    // show() alone would leave a minimized window minimized. Clearing that one bit keeps a
    // maximized or full-screen state.
    if (window.isMinimized()) {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    }
    window.show();
    co_return;
}

QCoro::Task<void> WindowManager::focus()
{
    QWidget& window = requireWindow();
    window.raise();
    window.activateWindow();
    co_return;
}

QCoro::Task<void> WindowManager::restore()
{
    QWidget& window = requireWindow();
    // Clears just the minimized bit, so a window that was maximized before comes back maximized.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    co_return;
}

QCoro::Task<void> WindowManager::minimize()
{
    requireWindow().showMinimized();
    co_return;
}

QCoro::Task<void> WindowManager::setTitle(const QString& title)
{
    requireWindow().setWindowTitle(title);
    co_return;
}

QCoro::Task<bool> WindowManager::isFullScreen()
{
    co_return requireWindow().isFullScreen();
}

QCoro::Task<bool> WindowManager::isMaximized()
{
    co_return requireWindow().isMaximized();
}

QCoro::Task<QSize> WindowManager::getSize()
{
    co_return requireWindow().size();
}

QCoro::Task<QPoint> WindowManager::getPosition()
{
    // The position includes the window frame, as does the one move() takes, while getSize leaves
    // the frame out.
    co_return requireWindow().pos();
}

QCoro::Task<void> WindowManager::changeState(Qt::WindowStates states)
{
    QWidget& window = requireWindow();
    // No change means no notice from the window system, and waiting for one would last until the
    // timeout.
    if (window.windowState() == states) {
        co_return;
    }
    // A hidden window gets no answer from the window system either; the state is kept and applied
    // when it is shown.
    if (!window.isVisible()) {
        window.setWindowState(states);
        co_return;
    }
    // The widget reports the new state at once; the window system applies it later, with its own
    // state and geometry notices. Wait for the first of those.
    Completer<void> settled;
    // Qt sends a state change event from inside setWindowState. The flag stops the event filter
    // from taking that for the window system's answer.
    _requestingState = true;
    window.setWindowState(states);
    _requestingState = false;
    _stateSettled = settled;
    // A window system that ignores the request must not hang the caller.
    settled.failAfter(std::chrono::milliseconds(1000));
    try {
        // After 1000 ms without a notice the timeout is swallowed and the caller carries on as if
        // the change had settled, so the new state isn't guaranteed on return.
        co_await settled;
    } catch (const TimeoutError&) {
    }
}

QCoro::Task<void> WindowManager::setFullScreen(bool fullScreen)
{
    const Qt::WindowStates current = requireWindow().windowState();
    // The maximized bit is left alone both ways, so a maximized window that enters and leaves full
    // screen is maximized again. Entering also clears the minimized bit, as the window would
    // otherwise stay out of sight.
    co_await changeState(fullScreen ? (current | Qt::WindowFullScreen) & ~Qt::WindowMinimized
                                    : current & ~Qt::WindowFullScreen);
}

QCoro::Task<void> WindowManager::maximize()
{
    const Qt::WindowStates current = requireWindow().windowState();
    co_await changeState((current | Qt::WindowMaximized) & ~Qt::WindowMinimized);
}

QCoro::Task<void> WindowManager::unmaximize()
{
    co_await changeState(requireWindow().windowState() & ~Qt::WindowMaximized);
}

QCoro::Task<void> WindowManager::setSize(QSize size)
{
    requireWindow().resize(size);
    co_return;
}

QCoro::Task<void> WindowManager::setPosition(QPoint position)
{
    requireWindow().move(position);
    co_return;
}

void WindowManager::addListener(WindowListener* listener)
{
    // Null and repeated listeners are ignored, so one listener is told once per event. The
    // pointers aren't owned: a listener has to be removed before it is destroyed.
    if (listener && std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end()) {
        _listeners.push_back(listener);
    }
}

void WindowManager::removeListener(WindowListener* listener)
{
    std::erase(_listeners, listener);
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window) {
        // A copy: a listener may remove itself while being told.
        const std::vector<WindowListener*> listeners = _listeners;
        for (WindowListener* listener : listeners) {
            // The copy may hold a listener that an earlier one removed during this round, and
            // perhaps destroyed, so membership is checked again before the call. A listener added
            // during the round is first told of the next event.
            if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end()) {
                continue;
            }
            switch (event->type()) {
            case QEvent::WindowActivate:
                listener->onWindowFocus();
                break;
            case QEvent::WindowStateChange:
                // Counts as a restore just when the window leaves the minimized state; going from
                // normal to maximized, for instance, doesn't.
                if (static_cast<QWindowStateChangeEvent*>(event)->oldState().testFlag(Qt::WindowMinimized) &&
                    !_window->isMinimized()) {
                    listener->onWindowRestore();
                }
                break;
            case QEvent::Close:
                listener->onWindowClose();
                break;
            default:
                break;
            }
        }
    }
    if (watched == _window && !_requestingState && _stateSettled &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Resize)) {
        // The slot is emptied before complete() runs, so one wait is completed once and code that
        // continues from it can store a new one.
        std::exchange(_stateSettled, std::nullopt)->complete();
    }
    if (watched == _window && event->type() == QEvent::WindowStateChange && !_maximizable &&
        _window->windowState().testFlag(Qt::WindowMaximized)) {
        // The window system may still be applying the state: take it back on the next turn.
        QTimer::singleShot(0, this, [this] {
            // Checked again because maximizing may have been allowed in the meantime.
            if (_window && !_maximizable) {
                _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
            }
        });
    }
    // The base filter returns false, so the window still handles the event itself after the
    // listeners have been told.
    return QObject::eventFilter(watched, event);
}

}  // namespace zembra
