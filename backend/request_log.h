#pragma once

#include "backend/http_request.h"

#include <QString>
#include <cstdint>
#include <string>

namespace zembra::backend {

// The lines the server writes about refused requests: the path with every control or format
// character shown as an escape (a path cannot forge a line), the status and the error code,
// never the query or the body (they carry keys and tokens). Anyone can send refused requests,
// so at most a handful of lines per window are written and the rest only counted.
class RequestLog {
public:
    void refused(const HttpRequest& request, int status, const std::string& code);

    // `text` with control, format and line-separator characters as \xNN or \u{NNNN}.
    static std::string escaped(const QString& text);

private:
    std::int64_t _windowStartMs = 0;
    int _written = 0;
    int _suppressed = 0;
};

}  // namespace zembra::backend
