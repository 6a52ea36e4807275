#include "runner/main_window.h"

#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "runner/desktop/x11_desktop.h"
#include "runner/generated_plugin_registrant.h"
#include "runner/receiver_method_handler.h"

#include <QPointer>

namespace zembra {

MainWindow::MainWindow() : MainWindow(Options{.desktop = createX11Desktop()}) {}

MainWindow::MainWindow(Options options)
    : _desktop(std::move(options.desktop)), _remoteInput(createRemoteInput(_desktop))
{
    setAttribute(Qt::WA_DeleteOnClose);
    awakeFromNib(options.appLibrary, options.appEntry);
}

MainWindow::~MainWindow()
{
    // The app library's widgets go first, while the injector they may still call is alive.
    delete _engineView;
}

std::unique_ptr<MacSessionInput> MainWindow::createRemoteInput(Desktop& desktop)
{
    // The event source changes owner here. The other four are references into the desktop, which
    // therefore has to outlive the injector.
    return std::make_unique<MacSessionInput>(MacSessionInput::Options{
        .source = std::move(desktop.eventSource),
        .displays = *desktop.displays,
        .access = *desktop.access,
        .session = *desktop.session,
        .clock = *desktop.clock,
    });
}

void MainWindow::awakeFromNib(const QString& appLibrary, const QString& appEntry)
{
    _engineView = new EngineView(nullptr, appLibrary, appEntry);
    QRect frame = geometry();
    setCentralWidget(_engineView);
    setGeometry(frame);
    update();
    _registeredPlugins = registerGeneratedPlugins(*_engineView);
    MethodChannel channel(_engineView->messenger(), channelName);
    channel.setMethodCallHandler(receiverMethodHandler(QPointer<MainWindow>(this)));
}

}  // namespace zembra
