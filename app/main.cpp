#include "app/main.h"

#include "app/config/build_flags.h"
#include "app/firebase_options.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/theme/zembra_theme.h"
#include "app/zembra_app.h"
#include "engine/engine_binding.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/http/tls_trust.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/window/window_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace zembra {

namespace {

// A stuck preferences store must not hold up the window.
constexpr std::chrono::seconds accentLoadLimit{2};
// Nor a hung notification service, which would hold it for the bus's 25 s call limit.
constexpr std::chrono::seconds notificationInitLimit{2};

QCoro::Task<void> showWhenReady(bool maximizable)
{
    WindowManager& windowManager = WindowManager::instance();
    co_await windowManager.setMinimizable(true);
    co_await windowManager.setMaximizable(maximizable);
    co_await windowManager.show();
    co_await windowManager.focus();
}

QCoro::Task<void> runAndReport(EngineHost& host, AppStart start)
{
    try {
        co_await runApp(host, std::move(start));
    } catch (...) {
        ZembraDiagnostics::reportError(std::current_exception(), QStringLiteral("while starting the app"));
    }
}

AppStart receiverStart()
{
    return {.windowTitle = ZembraBuildFlags::windowTitle,
            .maximizable = false,
            .createRoot = [] { return new ZembraApp({.logonMode = false}); }};
}

}  // namespace

void configureTlsTrust()
{
    const QString caFile =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/zembra/ca-certificates.pem"));
    TlsTrust::configure(QFileInfo::exists(caFile) ? caFile : QString());
    RtcFactory::setTlsAuthorities(TlsTrust::caCertificatesPem());
    if (!TlsTrust::problem().isEmpty()) {
        ZembraDiagnostics::print(TlsTrust::problem());
    }
}

void startApp(EngineHost& host, AppStart start)
{
    configureTlsTrust();
    runAndReport(host, std::move(start));
}

QCoro::Task<void> applySavedAccent()
{
    try {
        // Named first: GCC 12 co_await temporaries.
        QCoro::Task<void> load = ZembraTheme::loadAccentPreference();
        const std::chrono::milliseconds limit = accentLoadLimit;
        const QString what = QStringLiteral("saved accent");
        co_await withTimeout(std::move(load), limit, what);
    } catch (...) {
        ZembraDiagnostics::reportError(std::current_exception(),
                                       QStringLiteral("while loading the saved accent color preference"));
    }
}

QCoro::Task<void> initializeNotifications(ZembraWindowsNotifications& notifications)
{
    try {
        // Past the limit the initialisation runs on without us; its late outcome is not reported again.
        QCoro::Task<void> initialization = notifications.initialize();
        const std::chrono::milliseconds limit = notificationInitLimit;
        const QString what = QStringLiteral("desktop notifications");
        co_await withTimeout(std::move(initialization), limit, what);
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Notification initialization failed: ") + errorText(error));
    }
}

QCoro::Task<void> runApp(EngineHost& host)
{
    return runApp(host, receiverStart());
}

QCoro::Task<void> runApp(EngineHost& host, AppStart start)
{
    EngineBinding::ensureInitialized(host);
    // The host is the engine view; it goes away with the window, which may close during start-up.
    QPointer<QWidget> view = host.view();

    co_await applySavedAccent();
    if (!view) {
        co_return;
    }
    co_await initializeNotifications(ZembraWindowsNotifications::instance());
    if (!view) {
        co_return;
    }
    WindowManager& windowManager = WindowManager::instance();
    co_await windowManager.ensureInitialized(view->window());
    if (!view) {
        co_return;
    }
    windowManager.waitUntilReadyToShow(
        {
            .size = QSize(980, 680),
            .center = true,
            .minimumSize = QSize(820, 560),
            .title = start.windowTitle,
            .titleBarStyle = TitleBarStyle::normal,
        },
        [maximizable = start.maximizable] { return showWhenReady(maximizable); });
    host.setRootWidget(start.createRoot());
}

QCoro::Task<void> _firebaseMessagingBackgroundHandler(const Json&)
{
    if (!FirebaseApp::isInitialized()) {
        FirebaseApp::initializeApp(DefaultFirebaseOptions::currentPlatform);
    }
    co_return;
}

}  // namespace zembra

// Entry of the app library, run by the engine on its event loop once the window has started up.
extern "C" Q_DECL_EXPORT void zembra_app_main(zembra::EngineHost& host)
{
    zembra::startApp(host, zembra::receiverStart());
}
