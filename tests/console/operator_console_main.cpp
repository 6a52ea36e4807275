// Test support only (built with the tests, never installed): signs in to a backend as an operator
// and opens the operator workspace for one device through the master console's fragment.
//
//   zembra-operator-console --backend URL --email EMAIL --device DEVICE_ID [--manage-devices] [--report-view]
//                           [--own-network]
//
// The password comes from ZEMBRA_OPERATOR_PASSWORD, so it never shows in a process list. Peers gather
// loopback candidates only (every interface with --own-network, for a network namespace the test
// made); it trusts the authority installed beside it as the programs do; STUN servers are the build's (none in local builds). Prints "console ready" once the
// workspace is open and "console closed" when it is gone. Lines on its standard input ask what is
// on screen, for a test that works the console with X input as a technician would:
//
//   visible NAME   answers "visible NAME yes" when a shown widget has that object name, else "... no";
//   text NAME      answers "text NAME TEXT": the full text of the first widget of that object name (a
//                  label cut to its width keeps it in its tooltip), or "text NAME" alone;
//   where TEXT     answers "where TEXT X Y W H", the global bounds of the first shown, enabled thing
//                  that takes the pointer and is named TEXT (object name, button or label text,
//                  tooltip or accessible name of a widget, or an item of an open menu), or "where TEXT"
//                  alone when there is none.
//
// It prints "notice TEXT" whenever a snack bar shows TEXT (such notices last seconds, too short to be
// asked for).
//
// Closing its standard input closes the workspace the way the master console pops it, then the
// program ends. With --report-view, for the benchmarks, it prints "view-frame US R G B" for
// every frame the video view paints (R G B: the frame's pixel at a twentieth of its width and height,
// 96,54 of a 1080p picture) and "view-move US" for every
// pointer move the remote surface takes, US on CLOCK_MONOTONIC in microseconds.

#include "app/main.h"
#include "app/screens/master/master_screen.h"
#include "app/screens/operator/operator_workspace_screen.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/widgets/remote_surfaces.h"
#include "app/widgets/snack_bar.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_view.h"
#include "platform/window/window_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

using namespace zembra;

void say(const char* line)
{
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

qint64 monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// What the benchmarks time from outside: when the view paints a frame and which colour its probe
// point has, and when the remote surface takes a pointer move.
class ViewReporter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            if (const auto* view = dynamic_cast<RtcVideoView*>(watched)) {
                const QImage frame = view->frame();
                // The same point of the screen whatever size the sender scaled the picture to:
                // (96, 54) of a 1920x1080 screen.
                if (frame.width() >= 20 && frame.height() >= 20) {
                    const QColor probe = frame.pixelColor(frame.width() / 20, frame.height() / 20);
                    std::fprintf(stdout, "view-frame %lld %d %d %d\n", monotonicUs(), probe.red(), probe.green(), probe.blue());
                    std::fflush(stdout);
                }
            }
        } else if (event->type() == QEvent::MouseMove && qobject_cast<RemotePointerSurface*>(watched)) {
            std::fprintf(stdout, "view-move %lld\n", monotonicUs());
            std::fflush(stdout);
        }
        return false;
    }
};

struct Console {
    QString backend;
    QString email;
    QString deviceId;
    bool manageDevices = false;
    std::unique_ptr<FirebaseAuth> auth;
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
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Zembra - Controllo remoto"));
        window->resize(1100, 720);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        co_await WindowManager::instance().ensureInitialized(window.get());
        auto* console = new MasterScreen({.auth = auth.get(), .apiBaseUrl = backend, .session = {.apiBaseUrl = backend}});
        layout->addWidget(console);
        // The rights this console grants; the backend still checks every request against the token.
        console->setMember({.tenantId = tenantId,
                            .memberRole = manageDevices ? QStringLiteral("owner") : QStringLiteral("operator"),
                            .permissions = {QStringLiteral("control")}});
        if (deviceId.isEmpty()) {
            console->openViewer();
        } else {
            console->connectToQueuedDevice(deviceId);
        }
        QObject::connect(console->workspace(), &QObject::destroyed, [] { say("console closed"); });
        window->show();
        say("console ready");
    }
};

// Whether a person could click `widget` now: shown, enabled, and not inside a panel that lets
// pointer events through (the remote view's toolbar while it slides away).
bool clickable(const QWidget* widget)
{
    if (!widget->isVisible() || !widget->isEnabled()) {
        return false;
    }
    // Up to its window: a dialog opened from the toolbar stays clickable when the toolbar hides.
    for (const QWidget* level = widget; level; level = level->isWindow() ? nullptr : level->parentWidget()) {
        if (level->testAttribute(Qt::WA_TransparentForMouseEvents)) {
            return false;
        }
    }
    return true;
}

bool named(const QWidget* widget, const QString& text)
{
    if (widget->objectName() == text || widget->toolTip() == text || widget->accessibleName() == text) {
        return true;
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text() == text;
    }
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    return button && button->text().remove(u'&') == text;
}

std::optional<QRect> place(const QString& text)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible()) {
            for (QAction* action : menu->actions()) {
                if (action->isEnabled() && action->text().remove(u'&') == text) {
                    const QRect item = menu->actionGeometry(action);
                    return QRect(menu->mapToGlobal(item.topLeft()), item.size());
                }
            }
        }
    }
    for (QWidget* widget : QApplication::allWidgets()) {
        if (named(widget, text) && clickable(widget)) {
            return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        }
    }
    return std::nullopt;
}

void answerText(const Console& console, const QString& name)
{
    QString text;
    if (const QWidget* widget = console.window ? console.window->findChild<QWidget*>(name) : nullptr) {
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            text = label->toolTip().isEmpty() ? label->text() : label->toolTip();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            text = button->text();
        }
    }
    say(QStringLiteral("text %1 %2").arg(name, text).trimmed().toUtf8().constData());
}

// A question from the test about what a person would see (see the header).
void answer(const Console& console, const QString& line)
{
    const qsizetype space = line.indexOf(u' ');
    const QString command = line.left(space);
    const QString name = space < 0 ? QString() : line.mid(space + 1);
    if (name.isEmpty()) {
        return;
    }
    if (command == QLatin1String("where")) {
        const std::optional<QRect> found = place(name);
        const QString bounds = found ? QStringLiteral(" %1 %2 %3 %4").arg(found->x()).arg(found->y()).arg(found->width()).arg(found->height())
                                     : QString();
        say((QStringLiteral("where ") + name + bounds).toUtf8().constData());
        return;
    }
    if (command == QLatin1String("text")) {
        answerText(console, name);
        return;
    }
    if (command != QLatin1String("visible")) {
        return;
    }
    bool shown = false;
    if (console.window) {
        for (const QWidget* widget : console.window->findChildren<QWidget*>(name)) {
            shown = shown || widget->isVisible();
        }
    }
    say(QStringLiteral("visible %1 %2").arg(name, shown ? QStringLiteral("yes") : QStringLiteral("no")).toUtf8().constData());
}

// Looks for a new notice ten times a second; a notice shows for seconds.
void reportNotices(QObject* owner)
{
    auto* timer = new QTimer(owner);
    auto last = std::make_shared<QString>();
    QObject::connect(timer, &QTimer::timeout, [last] {
        QString shown;
        for (QWidget* widget : QApplication::allWidgets()) {
            if (const auto* bar = qobject_cast<SnackBar*>(widget); bar && !bar->currentText().isEmpty()) {
                shown = bar->currentText();
                break;
            }
        }
        if (shown != *last) {
            *last = shown;
            if (!shown.isEmpty()) {
                say((QStringLiteral("notice ") + QString(shown).replace(u'\n', u' ')).toUtf8().constData());
            }
        }
    });
    timer->start(100);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // The program ends after the workspace's own cleanup, not when its window goes.
    application.setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption backend(QStringLiteral("backend"), QStringLiteral("Origin of the backend."), QStringLiteral("url"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("The operator's account."), QStringLiteral("email"));
    const QCommandLineOption device(QStringLiteral("device"), QStringLiteral("The device to connect to."), QStringLiteral("id"));
    const QCommandLineOption manage(QStringLiteral("manage-devices"), QStringLiteral("Offer rename and removal."));
    const QCommandLineOption reportView(QStringLiteral("report-view"), QStringLiteral("Print the view's frames and pointer moves."));
    const QCommandLineOption ownNetwork(QStringLiteral("own-network"),
                                        QStringLiteral("Runs in a network namespace of its own: peers may use every interface."));
    parser.addOptions({backend, email, device, manage, reportView, ownNetwork});
    parser.process(application);
    RtcFactory::setLoopbackOnly(!parser.isSet(ownNetwork));
    configureTlsTrust();
    if (!parser.isSet(backend) || !parser.isSet(email)) {
        parser.showHelp(2);
    }

    Console console{.backend = parser.value(backend),
                    .email = parser.value(email),
                    .deviceId = parser.value(device),
                    .manageDevices = parser.isSet(manage)};
    ViewReporter reporter;
    if (parser.isSet(reportView)) {
        application.installEventFilter(&reporter);
    }
    reportNotices(&application);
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
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (length > 0) {
            pending.append(buffer, length);
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                answer(console, QString::fromUtf8(pending.left(end)).trimmed());
                pending.remove(0, end + 1);
            }
            return;
        }
        if (length < 0) {
            return;
        }
        input.setEnabled(false);
        console.window.reset();
        // What the workspace's disposal started (the session's release) runs on the event loop:
        // give it the release's first try (3 s) and a margin for a loaded machine.
        QTimer::singleShot(5000, &application, &QCoreApplication::quit);
    });
    const int code = application.exec();
    ZembraDiagnostics::flush();
    return code;
}
