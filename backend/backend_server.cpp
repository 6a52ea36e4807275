#include "backend/backend_server.h"

#include "backend/function_error.h"
#include "platform/errors/errors.h"

#include <QHttpServerResponder>
#include <cstdio>

namespace zembra::backend {

namespace {

// Signals carry at most 64 KiB; no function needs a request body beyond this.
constexpr qsizetype maxRequestBytes = 1024 * 1024;

}  // namespace

BackendServer::BackendServer(BackendState& state, QObject* parent)
    : QAbstractHttpServer(parent),
      _state(state),
      _turn(state.config().turn),
      _tokens(state, _signer),
      _chats(state),
      _deviceFunctions(state, _chats, _tokens),
      _sessionFunctions(state, _turn),
      _masterFunctions(state, _chats, _tokens),
      _authRoutes(state, _tokens),
      _storageRoutes(state, _tokens)
{
    _deviceFunctions.addTo(_functions);
    _sessionFunctions.addTo(_functions);
    _masterFunctions.addTo(_functions);
}

quint16 BackendServer::start(const QHostAddress& address, quint16 port)
{
    return listen(address, port);
}

bool BackendServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (StorageRoutes::isStoragePath(request.url().path())) {
        auto responder = makeResponder(request, socket);
        _storageRoutes.respond(request, responder);
        return true;
    }
    const HttpReply reply = dispatch(request);
    const std::string body = reply.body.dump();
    if (reply.status >= 300) {
        // The path and the error code only: the query may carry an API key, bodies carry tokens.
        const Json* error = reply.body.contains("error") ? &reply.body["error"] : nullptr;
        if (error && error->is_object() && error->contains("message")) {
            error = &(*error)["message"];
        }
        std::fprintf(stderr, "%s -> %d %s\n", qPrintable(request.url().path()), reply.status,
                     error && error->is_string() ? error->get<std::string>().c_str() : "");
    }
    makeResponder(request, socket)
        .write(QByteArray(body.data(), qsizetype(body.size())), QByteArrayLiteral("application/json"),
               static_cast<QHttpServerResponder::StatusCode>(reply.status));
    _state.saveIfDirty();
    return true;
}

void BackendServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket)
        .write(QByteArrayLiteral(R"({"error":"not_found"})"), QByteArrayLiteral("application/json"),
               QHttpServerResponder::StatusCode::NotFound);
}

HttpReply BackendServer::dispatch(const QHttpServerRequest& request)
{
    const QString path = request.url().path();
    if (path == QLatin1String("/health")) {
        return {200, {{"ok", true}}};
    }
    if (auto reply = _authRoutes.handle(request)) {
        return *reply;
    }
    if (path.startsWith(QLatin1Char('/')) && !path.mid(1).contains(QLatin1Char('/'))) {
        return callFunction(path.mid(1), request);
    }
    return {404, {{"error", "not_found"}}};
}

HttpReply BackendServer::callFunction(const QString& name, const QHttpServerRequest& request)
{
    auto function = _functions.find(name);
    if (function == _functions.end()) {
        return {404, {{"error", "not_found"}}};
    }
    if (request.method() != QHttpServerRequest::Method::Post) {
        return {405, {{"error", "method_not_allowed"}}};
    }
    const QByteArray bytes = request.body();
    if (bytes.size() > maxRequestBytes) {
        return {413, {{"error", "payload_too_large"}}};
    }
    const Json body = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!body.is_object()) {
        return {400, {{"error", "invalid_json"}}};
    }
    try {
        Json reply = {{"success", true}};
        reply.update(function->second(FunctionCall{.body = body, .request = request}));
        return {200, reply};
    } catch (const FunctionError& error) {
        return {error.status(), error.body()};
    } catch (const FormatError&) {
        return {400, {{"error", "invalid_request"}}};
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(name), error.what());
        return {500, {{"error", "internal"}}};
    }
}

}  // namespace zembra::backend
