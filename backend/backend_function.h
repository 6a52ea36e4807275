#pragma once

#include <QHttpServerRequest>
#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

// A status and a JSON body, as the server sends them.
struct HttpReply {
    int status = 200;
    Json body;
};

// One call of a backend function: the request's JSON object and the request itself (for headers).
struct FunctionCall {
    const Json& body;
    const QHttpServerRequest& request;
};

// A function answers its reply object ("success": true is added) or throws FunctionError.
using BackendFunction = std::function<Json(const FunctionCall&)>;
using FunctionTable = std::map<QString, BackendFunction>;

}  // namespace zembra::backend
