#pragma once

#include <QString>
#include <QtGlobal>
#include <exception>

namespace zembra {

// The one diagnostic line: local time, " [Zembra][tag] " and the message, on stderr.
class ZembraDiagnostics {
public:
    // Returns at once and never fails; lines reach stderr in call order.
    static void log(const QString& tag, const QString& message);
    static void log(const QString& tag, const std::exception& error);

    // The line as written (without the newline), for a given time.
    static QString formatLine(const QString& tag, const QString& message, qint64 microsSinceEpoch);

    // Writes out every queued line now (at exit, or in tests).
    static void flush();
};

}  // namespace zembra
