#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

// A refusal of a backend function: answered with `status` and {"error": code, ...extra}.
// Status 200 answers {"success": false, "error": code}, for refusals of a well-formed, authorised call.
class FunctionError : public std::runtime_error {
public:
    FunctionError(int status, const QString& code, Json extra = Json::object())
        : std::runtime_error(code.toStdString()), _status(status), _code(code), _extra(std::move(extra))
    {
    }

    // A well-formed, authorised call that the backend declines: 200 {"success": false, "error": code}.
    static FunctionError declined(const QString& code) { return FunctionError(200, code); }

    int status() const { return _status; }
    QString code() const { return _code; }
    Json body() const
    {
        Json body = _status == 200 ? Json{{"success", false}} : Json::object();
        body["error"] = _code.toStdString();
        body.update(_extra);
        return body;
    }

private:
    int _status;
    QString _code;
    Json _extra;
};

}  // namespace zembra::backend
