#pragma once

#include <QString>
#include <QtGlobal>
#include <exception>
#include <functional>

namespace zembra {

// The one diagnostic line: local time, " [Zembra][tag] " and the message, on stderr.
class ZembraDiagnostics {
public:
    // Returns at once and never fails; lines reach stderr in call order.
    static void log(const QString& tag, const QString& message);
    static void log(const QString& tag, const std::exception& error);

    // A plain console line (no time or tag), queued in order with the diagnostic lines.
    static void print(const QString& line);

    // Reports a failure that the app goes on after, with the context of what it was doing
    // ("while loading ..."): one line "Error caught <context>: <error text>".
    static void reportError(std::exception_ptr error, const QString& context);

    // The line as written (without the newline), for a given time.
    static QString formatLine(const QString& tag, const QString& message, qint64 microsSinceEpoch);

    // Writes out every queued line now (at exit, or in tests).
    static void flush();

    // Tests read the console lines here instead of stderr; an empty sink restores stderr.
    using Sink = std::function<void(const QByteArray& line)>;
    static void setSinkForTesting(Sink sink);
};

}  // namespace zembra
