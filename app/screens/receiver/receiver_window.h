#pragma once

#include "app/screens/receiver/host_screen_state.h"

namespace zembra {

// The runner's main window, moved through the process-wide window manager.
class WindowManagerReceiverWindow : public ReceiverWindow {
public:
    QCoro::Task<void> restore() override;
    QCoro::Task<void> show() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> minimize() override;
    QCoro::Task<void> setTitle(QString title) override;
    QCoro::Task<void> setMaximizable(bool maximizable) override;
    bool isFullScreen() const override;
    QCoro::Task<void> setFullScreen(bool fullScreen) override;
    void setListener(WindowListener* listener) override;

private:
    WindowListener* _listener = nullptr;
};

}  // namespace zembra
