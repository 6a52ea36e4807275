#include "app/services/diagnostics/zembra_diagnostics.h"

#include "platform/errors/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <deque>

namespace zembra {

namespace {

// Lines queue and are written on a later turn of the event loop, so a call returns at once and
// lines keep their order. The write itself still runs on the UI thread: a console that blocks
// (a pipe nobody reads) holds up the loop while it writes. No thread of its own: app code has none.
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
                _scheduled = false;
                drain();
            });
        }
    }

    void drain()
    {
        while (!_lines.empty()) {
            const QByteArray line = std::move(_lines.front());
            _lines.pop_front();
            if (_sink) {
                _sink(line);
            } else {
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
        }
        std::fflush(stderr);
    }

    void setSink(ZembraDiagnostics::Sink sink)
    {
        drain();
        _sink = std::move(sink);
    }

    ~DiagnosticPrinter()
    {
        _sink = nullptr;
        drain();
    }

private:
    std::deque<QByteArray> _lines;
    bool _scheduled = false;
    ZembraDiagnostics::Sink _sink;
};

}  // namespace

QString ZembraDiagnostics::formatLine(const QString& tag, const QString& message, qint64 microsSinceEpoch)
{
    // Floor division, so a time before the epoch still splits into milliseconds and 0-999 microseconds.
    const qint64 millis = microsSinceEpoch >= 0 ? microsSinceEpoch / 1000 : -((-microsSinceEpoch + 999) / 1000);
    const int micros = int(microsSinceEpoch - millis * 1000);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis);
    QString time = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    // Six fraction digits; only the three millisecond digits when the microsecond part is 0.
    if (micros != 0) {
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

void ZembraDiagnostics::print(const QString& line)
{
    DiagnosticPrinter::instance().enqueue((line + QLatin1Char('\n')).toUtf8());
}

void ZembraDiagnostics::reportError(std::exception_ptr error, const QString& context)
{
    print(QStringLiteral("Error caught ") + context + QStringLiteral(": ") + errorText(error));
}

void ZembraDiagnostics::flush()
{
    DiagnosticPrinter::instance().drain();
}

void ZembraDiagnostics::setSinkForTesting(Sink sink)
{
    DiagnosticPrinter::instance().setSink(std::move(sink));
}

}  // namespace zembra
