#pragma once

#include <cstdint>
#include <string>

namespace zembra::backend {

// Lines to stderr that anyone can cause: at most a handful per window are written, the rest
// only counted and reported as one line when the next window opens.
class LogLines {
public:
    // `what` names the suppressed lines in the count line ("refused requests").
    explicit LogLines(std::string what) : _what(std::move(what)) {}

    void write(const std::string& line);

private:
    std::string _what;
    std::int64_t _windowStartMs = 0;
    int _written = 0;
    int _suppressed = 0;
};

}  // namespace zembra::backend
