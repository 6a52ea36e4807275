#include "engine/engine_view.h"
#include "platform/x11/x11_error_log.h"
#include "runner/app_delegate.h"
#include "runner/main_window.h"

#include <QApplication>
#include <QPointer>
#include <cstdio>

int main(int argc, char** argv)
{
    // Before any X connection, so that no library installs a handler of its own first.
    zembra::X11ErrorLog::install();
    QApplication application(argc, argv);
    // The application id of the window, the same as the installed desktop entry's.
    QGuiApplication::setDesktopFileName(QStringLiteral("zembra"));
    zembra::AppDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    QPointer<zembra::MainWindow> window = new zembra::MainWindow;
    // A first size until the app library sets the window's own.
    window->resize(980, 680);
    // The app library shows the window once its options are applied; without the library,
    // the load error must still be seen.
    QObject::connect(window->engineView(), &zembra::EngineView::appFailed, window.data(), &QWidget::show);
    delegate.applicationDidFinishLaunching();
    // A login item registered before the program moved starts it from here again.
    try {
        window->desktop().loginItem->followProgram();
    } catch (const zembra::LoginItemError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
    }
    int code = QApplication::exec();
    // The window normally deletes itself on close; after any other quit it goes here, before the application.
    delete window.data();
    return code;
}
