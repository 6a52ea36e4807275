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

struct FunctionReply;

// The held calls of a kind wait at most as long as that kind's bound.
enum class HoldKind { heartbeat, signals };

// A reply that may wait for news: the call is held, and `recheck` asked after each change of
// `topic` (a device for heartbeats, a session for signals) and once at the bound (`atBound`). It
// answers the reply to send, or none to wait on (never at the bound); it may throw as a
// function does.
struct FunctionHold {
    HoldKind kind = HoldKind::heartbeat;
    QString topic;
    std::function<std::optional<FunctionReply>(bool atBound)> recheck;
};

// What a function answers besides "success": true. `serialisedMembers`, when set, holds further
// members already in JSON text form ("key":value,...), so stored payloads go out without being
// parsed again. With `hold`, the members are not sent: the call waits (see FunctionHold).
struct FunctionReply {
    FunctionReply(Json members = Json::object()) : members(std::move(members)) {}

    Json members;
    std::string serialisedMembers;
    std::optional<FunctionHold> hold;
};

// A function answers its reply or throws FunctionError.
using BackendFunction = std::function<FunctionReply(const FunctionCall&)>;
using FunctionTable = std::map<QString, BackendFunction>;

}  // namespace zembra::backend
