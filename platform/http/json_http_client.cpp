#include "platform/http/json_http_client.h"

#include "platform/errors/errors.h"
#include "platform/http/tls_trust.h"
#include "platform/json/json_read.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <qcoro6/qcoro/qcoronetworkreply.h>

namespace zembra {

namespace {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// A parse failure becomes "no object" rather than an exception, so an HTML error page still
// reaches the caller with its HTTP status.
std::optional<Json> decodeObject(const QByteArray& body)
{
    if (body.isEmpty()) {
        return std::nullopt;
    }
    try {
        return json::parseObject(body);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

bool isAllowedBackendUrl(const QUrl& url)
{
    // A relative address such as "api/x" is valid to QUrl but has no host, hence both tests.
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QStringLiteral("https") || (scheme == QStringLiteral("http") && isLoopbackHost(url.host()));
}

JsonHttpClient::JsonHttpClient() : _network(std::make_unique<QNetworkAccessManager>())
{
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

JsonHttpClient::~JsonHttpClient()
{
    // Aborting resumes each awaiter while the replies still exist; deleting them would not.
    auto inFlight = std::move(_inFlight);
    for (const auto& reply : inFlight) {
        if (reply) {
            reply->abort();
        }
    }
}

QString JsonHttpClient::baseUrlFrom(const QString& setting)
{
    return setting.endsWith(QLatin1Char('/')) ? setting.chopped(1) : setting;
}

QCoro::Task<JsonReply> JsonHttpClient::send(JsonRequest request)
{
    if (!isAllowedBackendUrl(request.url)) {
        throw StateError(QStringLiteral("Indirizzo del backend non valido: serve https (http solo verso 127.0.0.1)."));
    }
    QNetworkRequest netRequest(request.url);
    netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& header : request.headers) {
        netRequest.setRawHeader(header.name, header.value);
    }
    TlsTrust::apply(netRequest);

    QPointer<QNetworkReply> reply;
    if (request.method == JsonRequest::Method::post) {
        netRequest.setRawHeader("content-type", "application/json");
        reply = _network->post(netRequest, json::toBytes(request.body));
    } else {
        reply = _network->get(netRequest);
    }
    _inFlight.erase(std::remove_if(_inFlight.begin(), _inFlight.end(), [](const auto& r) { return r.isNull(); }),
                    _inFlight.end());
    _inFlight.push_back(reply);
    TlsTrust::watch(reply);

    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    limit.start(request.timeout);
    // Announced or not, a body past the cap ends the exchange before more of it is held.
    bool tooLarge = false;
    if (request.maxReplyBytes) {
        const qint64 cap = *request.maxReplyBytes;
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [&tooLarge, reply, cap](qint64 received, qint64 total) {
                             if (!tooLarge && (received > cap || total > cap)) {
                                 tooLarge = true;
                                 reply->abort();
                             }
                         });
    }

    // From here on `this` may be gone (the destructor aborts us): only locals are used.
    co_await reply.data();
    limit.stop();
    if (!reply) {
        throw HttpConnectionError(false, QStringLiteral("Request abandoned"), request.url.toString(QUrl::RemoveUserInfo));
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(),
                                                                    [](QNetworkReply* r) { r->deleteLater(); });
    if (timedOut) {
        throw TimeoutError(request.timeout);
    }
    const QVariant status = owned->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (tooLarge) {
        const QString code = QStringLiteral("reply-too-large");
        throw HttpError(status.toInt(), code, code);
    }
    if (!status.isValid()) {
        const bool refused = owned->error() == QNetworkReply::ConnectionRefusedError;
        throw HttpConnectionError(refused, TlsTrust::failureText(*owned), request.url.toString(QUrl::RemoveUserInfo));
    }
    JsonReply result;
    result.status = status.toInt();
    result.body = owned->readAll();
    result.object = decodeObject(result.body);
    co_return result;
}

Json checkedReplyObject(const JsonReply& reply, const std::function<QString(const JsonReply&)>& failureDetail)
{
    if (!reply.isSuccessStatus()) {
        const QString code = reply.object ? json::text(*reply.object, "error") : QString();
        throw HttpError(reply.status, code, failureDetail(reply));
    }
    if (!reply.object) {
        throw HttpError(reply.status, QStringLiteral("invalid-json"), QStringLiteral("invalid-json"));
    }
    const Json& object = *reply.object;
    const Json* success = json::member(object, "success");
    // Only the boolean false counts: a missing "success", 0 or the text "false" passes.
    if (success && success->is_boolean() && !success->get<bool>()) {
        const QString code = json::text(object, "error", QStringLiteral("request_failed"));
        throw HttpError(reply.status, code, code);
    }
    return object;
}

}  // namespace zembra
