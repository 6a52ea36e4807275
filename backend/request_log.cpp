/*
 * Builds one log line for a refused request: pathOf() gives callers a decoded, shortened path, and
 * refused() escapes its text and the error code before writing.
 */
#include "backend/request_log.h"

#include "backend/request_fields.h"

namespace zembra::backend {

namespace {

// Longer paths are cut: the line says enough after this.
constexpr qsizetype maxLoggedPathLength = 200;

bool needsEscape(char32_t c)
{
    // The backslash is escaped too (as \x5c), so a typed \x0a cannot pass for an escaped newline.
    return fields::isControlOrFormat(c) || c == '\\';
}

}  // namespace

std::string RequestLog::escaped(const QString& text)
{
    QString out;
    for (const uint code : text.toUcs4()) {
        const char32_t c = code;
        if (!needsEscape(c)) {
            out.append(QString::fromUcs4(&c, 1));
        } else if (c < 0x100) {
            out.append(QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0')));
        } else {
            out.append(QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0')));
        }
    }
    return out.toStdString();
}

QString RequestLog::pathOf(const HttpRequest& request)
{
    // Decoding turns %0A into a real newline, so the result needs escaped() before it is logged.
    const QString path = request.url.path(QUrl::FullyDecoded);
    return path.size() > maxLoggedPathLength ? path.left(maxLoggedPathLength) + QStringLiteral("...") : path;
}

void RequestLog::refused(const QString& what, int status, const std::string& code)
{
    _lines.write(escaped(what) + " -> " + std::to_string(status) + ' ' + escaped(QString::fromStdString(code)));
}

}  // namespace zembra::backend
