#include "app/screens/receiver/receiver_window.h"

#include "platform/window/window_manager.h"

namespace zembra {

QCoro::Task<void> WindowManagerReceiverWindow::restore()
{
    co_await WindowManager::instance().restore();
}

QCoro::Task<void> WindowManagerReceiverWindow::show()
{
    co_await WindowManager::instance().show();
}

QCoro::Task<void> WindowManagerReceiverWindow::focus()
{
    co_await WindowManager::instance().focus();
}

QCoro::Task<void> WindowManagerReceiverWindow::minimize()
{
    co_await WindowManager::instance().minimize();
}

QCoro::Task<void> WindowManagerReceiverWindow::setTitle(QString title)
{
    co_await WindowManager::instance().setTitle(title);
}

QCoro::Task<void> WindowManagerReceiverWindow::setMaximizable(bool maximizable)
{
    co_await WindowManager::instance().setMaximizable(maximizable);
}

bool WindowManagerReceiverWindow::isFullScreen() const
{
    const QWidget* window = WindowManager::instance().window();
    return window && window->isFullScreen();
}

QCoro::Task<void> WindowManagerReceiverWindow::setFullScreen(bool fullScreen)
{
    co_await WindowManager::instance().setFullScreen(fullScreen);
}

void WindowManagerReceiverWindow::setListener(WindowListener* listener)
{
    WindowManager::instance().removeListener(_listener);
    _listener = listener;
    WindowManager::instance().addListener(listener);
}

}  // namespace zembra
