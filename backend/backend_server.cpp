#include "backend/backend_server.h"

#include "backend/function_error.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"


namespace zembra::backend {

namespace {

// Signals carry at most 64 KiB; no function or sign-in needs a request body beyond this.
constexpr qsizetype maxRequestBytes = 1024 * 1024;

// Exactly one non-empty segment: "/abc" passes, while "/" and "/a/b" do not. Whether such a
// function exists is decided later, in callFunction().
bool isFunctionPath(const QString& path)
{
    return path.startsWith(QLatin1Char('/')) && path.size() > 1 && !path.mid(1).contains(QLatin1Char('/'));
}

// Reads both error shapes, {"error": "x"} and {"error": {"message": "x"}}, as "x"; anything else
// gives an empty string.
std::string errorCode(const Json& body)
{
    const Json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
    if (error && error->is_object() && error->contains("message")) {
        error = &(*error)["message"];
    }
    return error && error->is_string() ? error->get<std::string>() : std::string();
}

}  // namespace

BackendServer::BackendServer(BackendState& state, HttpLimits limits, HoldBounds holds, ClientAddress clientAddress)
    : _state(state),
      _clientAddress(std::move(clientAddress)),
      _turn(state.config().turn),
      _tokens(state, _signer),
      _chats(state),
      _deviceFunctions(state, _chats, _tokens, _presenceHolds),
      _sessionFunctions(state, _turn),
      _masterFunctions(state, _chats, _tokens, _presenceHolds),
      _authRoutes(state, _tokens),
      _storageRoutes(state, _tokens, _log),
      _held(holds,
            [this](HeldRequestId id, const QString& function, const HeldCalls::Recheck& recheck, bool atBound) {
                return answerHeld(id, function, recheck, atBound);
            }),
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

std::optional<HttpResponse> BackendServer::handle(const HttpRequest& request, HeldRequestId id)
{
    const Route* found = route(request);
    if (found && found->respond) {
        return found->respond(request);
    }
    HttpReply reply = found ? found->answer(request) : HttpReply{404, {{"error", "not_found"}}};
    // Nothing is confirmed that the database does not hold yet.
    if (!_state.commit()) {
        _pendingHold.reset();
        reply = {503, {{"error", "state_unavailable"}}};
    }
    std::optional<FunctionHold> hold = std::exchange(_pendingHold, std::nullopt);
    if (hold && _held.boundMs(hold->kind) > 0) {
        _held.hold(id, request.path().mid(1), std::move(*hold));
        recheckChanged();
        return std::nullopt;
    }
    if (hold) {
        // Holding switched off: answered as at the bound.
        reply = invoke(request.path().mid(1), [&] { return *hold->recheck(true); });
        if (!_state.commit()) {
            reply = {503, {{"error", "state_unavailable"}}};
        }
    }
    HttpResponse response = finish(RequestLog::pathOf(request), std::move(reply));
    recheckChanged();
    return response;
}

HttpResponse BackendServer::finish(const QString& path, HttpReply reply)
{
    if (reply.status >= 300) {
        _log.refused(path, reply.status, errorCode(reply.body));
    }
    const std::string body = reply.text ? *reply.text : reply.body.dump();
    return {.status = reply.status, .body = QByteArray(body.data(), qsizetype(body.size()))};
}

bool BackendServer::answerHeld(HeldRequestId id, const QString& function, const HeldCalls::Recheck& recheck,
                               bool atBound)
{
    bool news = true;
    HttpReply reply = invoke(function, [&] {
        std::optional<FunctionReply> result = recheck(atBound);
        news = result.has_value();
        return result ? std::move(*result) : FunctionReply();
    });
    if (!news) {
        return false;
    }
    if (!_state.commit()) {
        reply = {503, {{"error", "state_unavailable"}}};
    }
    _http.answer(id, finish(QLatin1Char('/') + function, std::move(reply)));
    recheckChanged();
    return true;
}

void BackendServer::recheckChanged()
{
    // Answering a held call can change more (a shutdown request delivered): looked at in turn.
    if (_rechecking) {
        return;
    }
    _rechecking = true;
    for (BackendState::Changes changes = _state.takeChanges(); !changes.devices.empty() || !changes.sessions.empty();
         changes = _state.takeChanges()) {
        for (const QString& device : changes.devices) {
            _presenceHolds.changed(device);
        }
        _held.changed(changes.devices, changes.sessions);
    }
    _rechecking = false;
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
    return invoke(name, [&] {
        FunctionReply result = function->second(FunctionCall{.body = body, .request = request, .client = client});
        _pendingHold = std::exchange(result.hold, std::nullopt);
        return result;
    });
}

HttpReply BackendServer::invoke(const QString& name, const std::function<FunctionReply()>& function)
{
    try {
        FunctionReply result = function();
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
