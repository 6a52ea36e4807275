#include "backend/log_lines.h"

#include <QDateTime>
#include <cstdio>

namespace zembra::backend {

namespace {

// Enough to see what goes wrong; a flood shows up as a count instead.
constexpr int linesPerWindow = 20;
constexpr std::int64_t windowMs = 10'000;

}  // namespace

void LogLines::write(const std::string& line)
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    if (now - _windowStartMs >= windowMs) {
        if (_suppressed > 0) {
            std::fprintf(stderr, "%d more %s not logged\n", _suppressed, _what.c_str());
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
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace zembra::backend
