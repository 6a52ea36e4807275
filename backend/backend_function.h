#pragma once

#include "backend/http_request.h"

#include <QHostAddress>
#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

// A status and a JSON body, as the server sends them; `text` instead of `body` when the reply
// was put together already serialised.
struct HttpReply {
    int status = 200;
    Json body;
    std::optional<std::string> text;
};

// One call of a backend function: the request's JSON object, the request itself (for headers)
// and the address of the client that sent it (see ClientAddress).
struct FunctionCall {
    const Json& body;
    const HttpRequest& request;
    const QHostAddress& client;
};

// What a function answers besides "success": true. `serialisedMembers`, when set, holds further
// members already in JSON text form ("key":value,...), so stored payloads go out without being
// parsed again.
struct FunctionReply {
    FunctionReply(Json members = Json::object()) : members(std::move(members)) {}

    Json members;
    std::string serialisedMembers;
};

// A function answers its reply or throws FunctionError.
using BackendFunction = std::function<FunctionReply(const FunctionCall&)>;
using FunctionTable = std::map<QString, BackendFunction>;

}  // namespace zembra::backend
