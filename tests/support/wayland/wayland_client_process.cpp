/*
 * Runs the client as a child process and talks to it in lines: commands go to its stdin, events
 * come back on its stdout. lines() collects the output, and waitForLine() searches it from _seen
 * onwards, so a line it has passed is not matched again.
 */
#include "tests/support/wayland/wayland_client_process.h"

#include "tests/support/run_task.h"

namespace zembra::test {

WaylandClientProcess::~WaylandClientProcess()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(3000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
}

bool WaylandClientProcess::start(const QStringList& arguments)
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        _error = QStringLiteral("no Wayland session (WAYLAND_DISPLAY is not set)");
        return false;
    }
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QStringLiteral(ZEMBRA_BIN_DIR "/wayland_test_client"), arguments);
    if (!_process.waitForStarted(5000)) {
        _error = QStringLiteral("the Wayland test client did not start: ") + _process.errorString();
        return false;
    }
    if (waitForLine(QStringLiteral("COLOR ")).isEmpty()) {
        _error = QStringLiteral("the Wayland test client painted nothing");
        return false;
    }
    return true;
}

bool WaylandClientProcess::paint(QColor color)
{
    // Skips what is already logged, so that an older COLOR line cannot pass for the answer to this
    // command.
    _seen = int(lines().size());
    // name() gives the form "#ff8000", which the client reads as a fixed colour.
    _process.write(color.name().toLatin1() + '\n');
    return !waitForLine(QStringLiteral("COLOR ")).isEmpty();
}

QStringList WaylandClientProcess::lines()
{
    _partial += _process.readAllStandardOutput();
    qsizetype end;
    // Only complete lines move to _lines; a tail without its newline waits in _partial for the
    // next read.
    while ((end = _partial.indexOf('\n')) >= 0) {
        _lines << QString::fromUtf8(_partial.left(end));
        _partial.remove(0, end + 1);
    }
    return _lines;
}

QString WaylandClientProcess::waitForLine(const QString& prefix, std::chrono::milliseconds limit)
{
    QString found;
    waitUntil(
        [&] {
            const QStringList all = lines();
            for (; _seen < all.size(); ++_seen) {
                if (all[_seen].startsWith(prefix)) {
                    found = all[_seen++];
                    return true;
                }
            }
            // A client that has ended logs nothing more, so the wait stops early with an empty
            // result.
            return _process.state() == QProcess::NotRunning;
        },
        limit);
    return found;
}

qint64 WaylandClientProcess::timeOf(const QString& line)
{
    return line.section(QLatin1Char(' '), -1).toLongLong();
}

}  // namespace zembra::test
