#pragma once

#include "backend/http_request.h"
#include "backend/log_lines.h"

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
    // One line "<what> -> <status> <code>"; `what` is escaped here.
    void refused(const QString& what, int status, const std::string& code);

    // The request's decoded path, cut when very long: what most refusal lines name.
    static QString pathOf(const HttpRequest& request);

    // `text` with control, format and line-separator characters as \xNN or \u{NNNN}.
    static std::string escaped(const QString& text);

private:
    LogLines _lines{"refused requests"};
};

}  // namespace zembra::backend
