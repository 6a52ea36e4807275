#include "runner/zembra_program.h"

#include "engine/engine_view.h"
#include "platform/x11/x11_error_log.h"
#include "runner/app_delegate.h"
#include "runner/desktop/wayland_desktop.h"
#include "runner/main_window.h"

#include <QApplication>
#include <QPointer>
#include <cstdio>

namespace zembra {

int runZembraProgram(int argc, char** argv, const ZembraProgram& program)
{
    // Before any X connection, so that no library installs a handler of its own first.
    X11ErrorLog::install();
    QApplication application(argc, argv);
    if (!program.desktopFileName.isEmpty()) {
        QGuiApplication::setDesktopFileName(program.desktopFileName);
    }
    AppDelegate delegate({.iconResource = program.iconResource});
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    QPointer<MainWindow> window = new MainWindow({.desktop = createSessionDesktop(), .appEntry = program.appEntry});
    // A first size until the app library sets the window's own.
    window->resize(980, 680);
    // The app library shows the window once its options are applied; without the library,
    // the load error must still be seen.
    QObject::connect(window->engineView(), &EngineView::appFailed, window.data(), &QWidget::show);
    delegate.applicationDidFinishLaunching();
    if (program.followsLoginItem) {
        // A login item registered before the program moved starts it from here again.
        try {
            window->desktop().loginItem->followProgram();
        } catch (const LoginItemError& error) {
            std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        }
    }
    int code = QApplication::exec();
    // The window normally deletes itself on close; after any other quit it goes here, before the application.
    delete window.data();
    return code;
}

}  // namespace zembra
