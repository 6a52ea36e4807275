/*
 * Formats diagnostic lines and writes them to stderr from a queue that the Qt event loop drains.
 * log takes the time and encodes the text at the call, so a line shows when it was logged, not
 * when it was written. One zero-delay timer serves however many lines gather before it runs.
 * Without an application object a line is written at once, and flush or the printer's destructor
 * writes what is still queued.
 */
#include "app/services/zembra_diagnostics.h"

#include "platform/errors/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <deque>

namespace zembra {

namespace {

// Lines queue on the event loop and are written from there, so a slow console never holds up a caller.
class DiagnosticPrinter {
public:
    static DiagnosticPrinter& instance()
    {
        static DiagnosticPrinter printer;
        return printer;
    }

    void enqueue(QByteArray line)
    {
        _lines.push_back(std::move(line));
        if (!QCoreApplication::instance()) {
            drain();
            return;
        }
        if (!_scheduled) {
            _scheduled = true;
            QTimer::singleShot(0, QCoreApplication::instance(), [this] {
                // Cleared before draining, so that a line queued from here on can schedule its own
                // timer.
                _scheduled = false;
                drain();
            });
        }
    }

    void drain()
    {
        while (!_lines.empty()) {
            const QByteArray& line = _lines.front();
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            _lines.pop_front();
        }
        std::fflush(stderr);
    }

    ~DiagnosticPrinter() { drain(); }

private:
    std::deque<QByteArray> _lines;
    bool _scheduled = false;
};

}  // namespace

QString ZembraDiagnostics::formatLine(const QString& tag, const QString& message, qint64 microsSinceEpoch)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(microsSinceEpoch / 1000);
    QString time = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Six fraction digits; only the three millisecond digits when the microsecond part is 0.
    if (const int micros = int(microsSinceEpoch % 1000); micros != 0) {
        // Padded to three digits so the places stay right: 1500007 microseconds give .500 from the
        // milliseconds and 007 here, so .500007 and not .5007.
        time += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    }
    return time + QStringLiteral(" [Zembra][") + tag + QStringLiteral("] ") + message;
}

void ZembraDiagnostics::log(const QString& tag, const QString& message)
{
    using namespace std::chrono;
    const qint64 now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    DiagnosticPrinter::instance().enqueue((formatLine(tag, message, now) + QLatin1Char('\n')).toUtf8());
}

void ZembraDiagnostics::log(const QString& tag, const std::exception& error)
{
    log(tag, errorText(error));
}

void ZembraDiagnostics::flush()
{
    DiagnosticPrinter::instance().drain();
}

}  // namespace zembra
