/*
 * Wraps a heap-allocated main window on the given X11 display and hands out the messenger of its
 * engine view.
 */
#include "tests/app/services/session/runner_stand_in.h"

#include "engine/engine_view.h"
#include "runner/desktop/x11_desktop.h"
#include "runner/main_window.h"

namespace zembra::test {

struct RunnerStandIn::Window {
    MainWindow* window = nullptr;
};

RunnerStandIn::RunnerStandIn(const QString& display) : _window(std::make_unique<Window>())
{
    _window->window = new MainWindow({.desktop = createX11Desktop(display), .appLibrary = QStringLiteral("missing-app.so")});
}

RunnerStandIn::~RunnerStandIn()
{
    // Window holds a raw pointer, so destroying the unique_ptr alone would free the holder and
    // leak the main window.
    delete _window->window;
}

BinaryMessenger& RunnerStandIn::messenger()
{
    return _window->window->engineView()->messenger();
}

QString RunnerStandIn::channelName()
{
    return MainWindow::channelName;
}

}  // namespace zembra::test
