/*
 * Writes refused requests to stderr, one line each, at a limited rate. refused() counts lines per
 * time window and escapes the text it prints, so request data cannot break a line or forge
 * another.
 */
#include "backend/request_log.h"

#include "backend/request_fields.h"

#include <QDateTime>
#include <cstdio>

namespace zembra::backend {

namespace {

// Enough to see what goes wrong; a flood of refusals shows up as a count instead.
constexpr int linesPerWindow = 20;
constexpr std::int64_t windowMs = 10'000;

// Longer paths are cut: the line says enough after this.
constexpr qsizetype maxLoggedPathLength = 200;

// The backslash is escaped too, so a literal "\x0a" in a request cannot be mistaken for an escaped
// line feed.
bool needsEscape(char32_t c)
{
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
    // Percent escapes are decoded, so the result can hold control characters until escaped() has
    // handled it.
    const QString path = request.url.path(QUrl::FullyDecoded);
    return path.size() > maxLoggedPathLength ? path.left(maxLoggedPathLength) + QStringLiteral("...") : path;
}

void RequestLog::refused(const QString& what, int status, const std::string& code)
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    // The window moves when a refusal arrives, not on a timer. Of 25 refusals in one window, 20
    // are printed and 5 counted, and that count appears with the first refusal after the window
    // ends.
    if (now - _windowStartMs >= windowMs) {
        if (_suppressed > 0) {
            std::fprintf(stderr, "%d more refused requests not logged\n", _suppressed);
        }
        _windowStartMs = now;
        _written = 0;
        _suppressed = 0;
    }
    if (_written >= linesPerWindow) {
        ++_suppressed;
        return;
    }
    ++_written;
    std::fprintf(stderr, "%s -> %d %s\n", escaped(what).c_str(), status, escaped(QString::fromStdString(code)).c_str());
}

}  // namespace zembra::backend
