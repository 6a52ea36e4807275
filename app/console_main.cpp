#include "app/main.h"
#include "app/zembra_console_app.h"

// Entry of the app library for the technician's program, which starts on the master console: the
// program names this entry, so no setting of a receiver can open it.
extern "C" Q_DECL_EXPORT void zembra_console_main(zembra::EngineHost& host)
{
    zembra::startApp(host, {.windowTitle = zembra::ZembraConsoleApp::windowTitle,
                            // The workspace maximises the window while a session runs.
                            .maximizable = true,
                            .createRoot = [] { return new zembra::ZembraConsoleApp; }});
}
