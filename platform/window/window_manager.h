#pragma once

#include "platform/async/completer.h"
#include "platform/window/window_listener.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

enum class TitleBarStyle { normal, hidden };

struct WindowOptions {
    std::optional<QSize> size;
    bool center = false;
    std::optional<QSize> minimumSize;
    std::optional<QString> title;
    TitleBarStyle titleBarStyle = TitleBarStyle::normal;
};

// The desktop window manager as the app library sees it: acts on the top-level window that
// hosts the engine view. Process-wide, like the one main window.
class WindowManager : public QObject {
    Q_OBJECT

public:
    static WindowManager& instance();

    // Binds the manager to `window` (the first call wins until that window is gone).
    QCoro::Task<void> ensureInitialized(QWidget* window);

    // Applies `options` now and runs `callback` once the window is ready to show, on a later
    // turn of the event loop; returns without waiting for it.
    void waitUntilReadyToShow(const WindowOptions& options, std::function<QCoro::Task<void>()> callback);

    QCoro::Task<void> setMinimizable(bool minimizable);
    // Not maximisable: no maximise button and the maximised state is refused.
    QCoro::Task<void> setMaximizable(bool maximizable);
    QCoro::Task<void> show();
    QCoro::Task<void> focus();
    // Out of the minimised state, keeping the others.
    QCoro::Task<void> restore();
    QCoro::Task<void> minimize();
    QCoro::Task<void> setTitle(const QString& title);
    // Listeners are told of focus, restore and close of the window; borrowed until removed.
    void addListener(WindowListener* listener);
    void removeListener(WindowListener* listener);

    QCoro::Task<bool> isFullScreen();
    QCoro::Task<bool> isMaximized();
    QCoro::Task<QSize> getSize();
    QCoro::Task<QPoint> getPosition();
    // State changes complete once the window system has applied them (X11 applies them later),
    // so a following resize or move is not undone by a state still settling.
    QCoro::Task<void> setFullScreen(bool fullScreen);
    QCoro::Task<void> maximize();
    QCoro::Task<void> unmaximize();
    QCoro::Task<void> setSize(QSize size);
    QCoro::Task<void> setPosition(QPoint position);

    bool isMinimizable() const { return _minimizable; }
    bool isMaximizable() const { return _maximizable; }
    QWidget* window() const { return _window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& requireWindow() const;
    void applyFlags();
    QCoro::Task<void> changeState(Qt::WindowStates states);

    QPointer<QWidget> _window;
    bool _minimizable = true;
    bool _maximizable = true;
    std::vector<WindowListener*> _listeners;
    // Waits for the window's next state change, if one is being applied.
    std::optional<Completer<void>> _stateSettled;
    bool _requestingState = false;
};

}  // namespace zembra
