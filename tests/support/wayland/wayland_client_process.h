#pragma once

#include <QColor>
#include <QProcess>
#include <QStringList>

#include <chrono>

namespace zembra::test {

// The Wayland test client (a fullscreen window of one colour that logs its input) run by a test.
class WaylandClientProcess {
public:
    ~WaylandClientProcess();

    // Starts it on WAYLAND_DISPLAY and waits until it has committed its first colour; false (with
    // `error()`) when it does not come up.
    bool start(const QStringList& arguments = {});
    QString error() const { return _error; }

    // Paints `color` over the whole window; returns once the client has committed it.
    bool paint(QColor color);
    // The lines it logged so far (see the client for their form).
    QStringList lines();
    // Waits for a logged line that starts with `prefix`; returns it, or an empty string.
    QString waitForLine(const QString& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The CLOCK_MONOTONIC microseconds a logged line ends with.
    static qint64 timeOf(const QString& line);

private:
    QProcess _process;
    QStringList _lines;
    QByteArray _partial;
    int _seen = 0;
    QString _error;
};

}  // namespace zembra::test
