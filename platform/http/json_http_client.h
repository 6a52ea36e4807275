#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace zembra {

using Json = nlohmann::ordered_json;

struct HttpHeader {
    QByteArray name;
    QByteArray value;
};

// A JSON reply of the backend is a few KiB; this leaves room for the longest listing while a broken
// or hostile server cannot fill the memory.
inline constexpr qint64 jsonReplyLimit = 8 * 1024 * 1024;

// Named first when awaited: GCC 12 co_await temporaries.
struct JsonRequest {
    enum class Method { get, post };

    Method method = Method::post;
    QUrl url{};
    // Sent as JSON text with "content-type" "application/json" on a POST; keys keep their order.
    Json body = Json::object();
    std::vector<HttpHeader> headers{};
    // Limits the whole exchange, up to the last byte of the reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // The largest reply body taken; a longer one fails the exchange. None only for a reply that is
    // written out as it arrives rather than held.
    std::optional<qint64> maxReplyBytes = jsonReplyLimit;
};

struct JsonReply {
    int status = 0;
    QByteArray body{};
    // The body decoded as a JSON object; none when it is empty, not JSON, or another JSON value.
    std::optional<Json> object{};

    bool isSuccessStatus() const { return status >= 200 && status <= 299; }
};

// One JSON exchange with a backend over HTTP(S). Plain http is allowed only to a loopback host;
// TLS errors are never ignored; redirects are never followed (a 3xx is a failed reply, so no
// header is carried to another address).
class JsonHttpClient {
public:
    JsonHttpClient();
    // Aborts the exchanges in flight; their awaiters resume with a connection error.
    ~JsonHttpClient();

    JsonHttpClient(const JsonHttpClient&) = delete;
    JsonHttpClient& operator=(const JsonHttpClient&) = delete;

    // The setting with one trailing "/" removed.
    static QString baseUrlFrom(const QString& setting);

    // Sends one request. Throws StateError for an address that is not https (or http to loopback),
    // TimeoutError when no complete reply came within the limit, HttpConnectionError when no HTTP
    // reply came at all, and HttpError(status, "reply-too-large") for a body over the request's
    // cap. Any HTTP status is returned, not thrown.
    QCoro::Task<JsonReply> send(JsonRequest request);

private:
    std::unique_ptr<QNetworkAccessManager> _network;
    std::vector<QPointer<QNetworkReply>> _inFlight;
};

// Whether `url` may be used: https, or http to a loopback host.
bool isAllowedBackendUrl(const QUrl& url);

// The reply rules all backend clients share. A status outside 200-299 throws
// HttpError(status, the reply's "error" text, failureDetail(reply)); a 2xx body that is not a
// JSON object throws HttpError(status, "invalid-json", "invalid-json"); a 2xx object whose
// "success" is the literal false throws HttpError(status, its "error" or "request_failed", the same).
// Otherwise returns the reply object.
Json checkedReplyObject(const JsonReply& reply, const std::function<QString(const JsonReply&)>& failureDetail);

}  // namespace zembra
