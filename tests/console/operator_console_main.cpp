// Test support only (built with the tests, never installed): signs in to a backend as an operator
// and opens the operator workspace for one device, the way the master console's fragment does.
//
//   zembra-operator-console --backend URL --email EMAIL --device DEVICE_ID [--kind KIND] [--manage-devices]
//
// The password comes from ZEMBRA_OPERATOR_PASSWORD, so it never shows in a process list. Peers gather
// loopback candidates only; STUN servers are the build's (none in local builds). Prints "console ready" once the
// workspace is open and "console closed" when it is gone. Closing its standard input closes the
// workspace the way the master console pops it, then the program ends.

#include "app/screens/operator_workspace_screen.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/window/window_manager.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <unistd.h>

namespace {

using namespace zembra;

void say(const char* line)
{
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

struct Console {
    QString backend;
    QString email;
    QString deviceId;
    QString kind;
    bool manageDevices = false;
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<ZembraMasterApi> master;
    std::unique_ptr<QWidget> window;

    QCoro::Task<void> open()
    {
        auth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = backend, .apiKey = QStringLiteral("console")});
        const QString password = qEnvironmentVariable("ZEMBRA_OPERATOR_PASSWORD");
        co_await auth->signInWithPassword(email, password);
        const std::optional<IdTokenResult> token = co_await auth->idTokenResult();
        const QString tenantId = token ? json::text(token->claims, "zembraTenantId") : QString();
        if (tenantId.isEmpty()) {
            throw StateError(QStringLiteral("The signed-in user belongs to no tenant."));
        }
        master = std::make_unique<ZembraMasterApi>(
            ZembraMasterApi::Options{.idTokenProvider = [this] { return auth->idToken(); }, .baseUrl = backend});
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Zembra - Controllo remoto"));
        window->resize(1100, 720);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        co_await WindowManager::instance().ensureInitialized(window.get());
        layout->addWidget(new OperatorWorkspaceScreen({
            .masterApi = master.get(),
            .tenantId = tenantId,
            .initialDeviceId = deviceId.isEmpty() ? std::nullopt : std::optional<QString>(deviceId),
            .onClosed = [] { say("console closed"); },
            .kind = kind,
            .canManageDevices = manageDevices,
            .session = {.apiBaseUrl = backend},
        }));
        window->show();
        say("console ready");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // The program ends after the workspace's own cleanup, not when its window goes.
    application.setQuitOnLastWindowClosed(false);
    RtcFactory::setLoopbackOnly(true);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption backend(QStringLiteral("backend"), QStringLiteral("Origin of the backend."), QStringLiteral("url"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("The operator's account."), QStringLiteral("email"));
    const QCommandLineOption device(QStringLiteral("device"), QStringLiteral("The device to connect to."), QStringLiteral("id"));
    const QCommandLineOption kind(QStringLiteral("kind"), QStringLiteral("quick_support or system_agent."), QStringLiteral("kind"),
                                  QStringLiteral("quick_support"));
    const QCommandLineOption manage(QStringLiteral("manage-devices"), QStringLiteral("Offer rename and removal."));
    parser.addOptions({backend, email, device, kind, manage});
    parser.process(application);
    if (!parser.isSet(backend) || !parser.isSet(email)) {
        parser.showHelp(2);
    }

    Console console{.backend = parser.value(backend),
                    .email = parser.value(email),
                    .deviceId = parser.value(device),
                    .kind = parser.value(kind),
                    .manageDevices = parser.isSet(manage)};
    QTimer::singleShot(0, [&console] {
        [](Console& target) -> QCoro::Task<void> {
            try {
                co_await target.open();
            } catch (const std::exception& error) {
                ZembraDiagnostics::print(QStringLiteral("Operator console failed: ") + errorText(error));
                ZembraDiagnostics::flush();
                QCoreApplication::exit(1);
            }
        }(console);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) != 0) {
            return;
        }
        input.setEnabled(false);
        console.window.reset();
        // What the workspace's disposal started (the session's release) runs on the event loop:
        // give it the cleanup steps' own limit.
        QTimer::singleShot(2000, &application, &QCoreApplication::quit);
    });
    const int code = application.exec();
    ZembraDiagnostics::flush();
    return code;
}
