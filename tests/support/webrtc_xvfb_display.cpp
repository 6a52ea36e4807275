#include "tests/support/webrtc_xvfb_display.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <X11/Xlib.h>

namespace zembra::test {

bool WebrtcXvfbDisplay::start(QSize size)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        _error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    if (_locked) {
        // Spread over the range, so that tests starting at once seldom try the same numbers.
        constexpr int first = 300;
        constexpr int count = 500;
        const int start = int(QCoreApplication::applicationPid() % count);
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (startLocked(program, size, first + (start + attempt) % count)) {
                return true;
            }
        }
        return false;
    }
    // Servers starting at once in other network namespaces can race for the compiled keymap file
    // of the same display number; such a start fails at once and the next one succeeds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(program, size)) {
            return true;
        }
    }
    return false;
}

bool WebrtcXvfbDisplay::startOnce(const QString& program, QSize size)
{
    _process = std::make_unique<QProcess>();
    // -noreset: the root keeps what a test drew after that client left.
    // -displayfd: the server takes a free display number and prints it, so parallel tests never collide.
    _process->start(program, {"-displayfd", "1", "-screen", "0", QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                              "-nolisten", "tcp", "-noreset", "+extension", "RANDR"});
    QByteArray output;
    const bool ready = waitUntil(
        [&] {
            output += _process->readAllStandardOutput();
            return output.contains('\n') || _process->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(10));
    if (!ready || !output.contains('\n')) {
        _error = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(_process->readAllStandardError());
        _process->kill();
        _process->waitForFinished(3000);
        return false;
    }
    _name = QLatin1Char(':') + QString::fromLatin1(output.trimmed());
    qputenv("DISPLAY", _name.toLatin1());
    return true;
}

bool WebrtcXvfbDisplay::startLocked(const QString& program, QSize size, int number)
{
    _process = std::make_unique<QProcess>();
    const QString name = QStringLiteral(":%1").arg(number);
    _process->start(program, {name, "-screen", "0", QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), "-nolisten",
                              "tcp", "-noreset", "+extension", "RANDR"});
    const qint64 pid = _process->processId();
    // Up once it answers and the lock is its own: before that, the name may still lead to the
    // server of the test that holds the number.
    const bool up = waitUntil(
        [&] {
            if (_process->state() == QProcess::NotRunning) {
                return true;
            }
            QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
            const bool ours = lock.open(QIODevice::ReadOnly) && lock.readAll().trimmed().toLongLong() == pid;
            Display* display = ours ? XOpenDisplay(name.toLatin1().constData()) : nullptr;
            if (display) {
                XCloseDisplay(display);
                return true;
            }
            spin(std::chrono::milliseconds(50));
            return false;
        },
        std::chrono::seconds(10));
    if (!up || _process->state() == QProcess::NotRunning) {
        _error = QStringLiteral("Xvfb did not start on ") + name + QStringLiteral(": ") +
                 QString::fromLocal8Bit(_process->readAllStandardError());
        _process->kill();
        _process->waitForFinished(3000);
        return false;
    }
    _name = name;
    qputenv("DISPLAY", _name.toLatin1());
    return true;
}

WebrtcXvfbDisplay::~WebrtcXvfbDisplay()
{
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->terminate();
        _process->waitForFinished(3000);
    }
}

void WebrtcXvfbDisplay::fill(QRect area, QColor color)
{
    Display* display = XOpenDisplay(_name.toLatin1().constData());
    if (!display) {
        return;
    }
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, color.rgb() & 0xffffff);
    XFillRectangle(display, root, gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()));
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

}  // namespace zembra::test
