#include "backend/backend_server.h"

#include "backend/function_error.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"


namespace zembra::backend {

namespace {

// Signals carry at most 64 KiB; no function or sign-in needs a request body beyond this.
constexpr qsizetype maxRequestBytes = 1024 * 1024;

bool isFunctionPath(const QString& path)
{
    return path.startsWith(QLatin1Char('/')) && path.size() > 1 && !path.mid(1).contains(QLatin1Char('/'));
}

std::string errorCode(const Json& body)
{
    const Json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
    if (error && error->is_object() && error->contains("message")) {
        error = &(*error)["message"];
    }
    return error && error->is_string() ? error->get<std::string>() : std::string();
}

}  // namespace

BackendServer::BackendServer(BackendState& state, HttpLimits limits, ClientAddress clientAddress)
    : _state(state),
      _clientAddress(std::move(clientAddress)),
      _turn(state.config().turn),
      _tokens(state, _signer),
      _chats(state),
      _deviceFunctions(state, _chats, _tokens),
      _sessionFunctions(state, _turn),
      _masterFunctions(state, _chats, _tokens),
      _authRoutes(state, _tokens),
      _storageRoutes(state, _tokens, _log),
      _http(*this, limits)
{
    _deviceFunctions.addTo(_functions);
    _sessionFunctions.addTo(_functions);
    _masterFunctions.addTo(_functions);
    _routes = {
        {.matches = [](const HttpRequest& request) { return request.path() == QLatin1String("/health"); },
         .maxBodyBytes = 0,
         .answer = [](const HttpRequest&) { return HttpReply{200, {{"ok", true}}}; }},
        {.matches = [](const HttpRequest& request) { return AuthRoutes::serves(request.path()); },
         .maxBodyBytes = maxRequestBytes,
         .answer = [this](const HttpRequest& request) { return _authRoutes.handle(request, _clientAddress.of(request)); }},
        {.matches = [](const HttpRequest& request) { return StorageRoutes::isStoragePath(request.path()); },
         .maxBodyBytes = 0,
         .answer = {},
         .respond = [this](const HttpRequest& request) { return _storageRoutes.respond(request); },
         .admit = [this](const HttpRequest& head) { return _storageRoutes.admit(head); }},
        {.matches = [](const HttpRequest& request) { return isFunctionPath(request.path()); },
         .maxBodyBytes = maxRequestBytes,
         .answer = [this](const HttpRequest& request) { return callFunction(request.path().mid(1), request); }},
    };
}

quint16 BackendServer::start(const QHostAddress& address, quint16 port)
{
    return _http.listen(address, port);
}

const BackendServer::Route* BackendServer::route(const HttpRequest& request) const
{
    for (const Route& entry : _routes) {
        if (entry.matches(request)) {
            return &entry;
        }
    }
    return nullptr;
}

HttpAdmission BackendServer::admit(const HttpRequest& head)
{
    const Route* found = route(head);
    if (found && found->admit) {
        return found->admit(head);
    }
    return {.refusal = std::nullopt, .maxBodyBytes = found ? found->maxBodyBytes : 0, .receiver = nullptr};
}

HttpResponse BackendServer::handle(const HttpRequest& request)
{
    const Route* found = route(request);
    if (found && found->respond) {
        return found->respond(request);
    }
    HttpReply reply = found ? found->answer(request) : HttpReply{404, {{"error", "not_found"}}};
    // Nothing is confirmed that the database does not hold yet.
    if (!_state.commit()) {
        reply = {503, {{"error", "state_unavailable"}}};
    }
    if (reply.status >= 300) {
        _log.refused(RequestLog::pathOf(request), reply.status, errorCode(reply.body));
    }
    const std::string body = reply.text ? *reply.text : reply.body.dump();
    return {.status = reply.status, .body = QByteArray(body.data(), qsizetype(body.size()))};
}

HttpReply BackendServer::callFunction(const QString& name, const HttpRequest& request)
{
    auto function = _functions.find(name);
    if (function == _functions.end()) {
        return {404, {{"error", "not_found"}}};
    }
    if (!request.isPost()) {
        return {405, {{"error", "method_not_allowed"}}};
    }
    // The clients send JSON only; a page in a browser could send a form or plain text.
    if (request.mediaType() != "application/json") {
        return {415, {{"error", "unsupported_media_type"}}};
    }
    Json body;
    const QHostAddress client = _clientAddress.of(request);
    try {
        body = json::parseObject(request.body);
    } catch (const FormatError&) {
        return {400, {{"error", "invalid_json"}}};
    }
    try {
        FunctionReply result = function->second(FunctionCall{.body = body, .request = request, .client = client});
        Json reply = {{"success", true}};
        reply.update(std::move(result.members));
        if (result.serialisedMembers.empty()) {
            return {200, std::move(reply)};
        }
        std::string text = reply.dump();
        text.pop_back();
        text += ',' + result.serialisedMembers + '}';
        return {.status = 200, .body = {}, .text = std::move(text)};
    } catch (const FunctionError& error) {
        _state.discard();
        return {error.status(), error.body()};
    } catch (const FormatError&) {
        _state.discard();
        return {400, {{"error", "invalid_request"}}};
    } catch (const std::exception& error) {
        _state.discard();
        _state.logEvent(QString::fromStdString(RequestLog::escaped(name)) + QStringLiteral(" failed: ")
                        + QString::fromUtf8(error.what()));
        return {500, {{"error", "internal"}}};
    }
}

}  // namespace zembra::backend
