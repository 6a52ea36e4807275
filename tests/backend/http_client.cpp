/*
 * Makes Qt's asynchronous requests blocking: the request methods build a request, start it on the
 * shared network manager and hand the reply to finish(), which waits for it and returns status,
 * raw bytes and parsed JSON. master() goes through post(), and post() through postRaw(). An HTTP
 * error status comes back as an ordinary result; finish() throws only when its wait gives up.
 */
#include "tests/backend/http_client.h"

#include "tests/support/run_task.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <stdexcept>

namespace zembra::test {

QString HttpResult::failureText() const
{
    // The order matters: the key is read only once the body is known to be an object holding it.
    // {"error":"denied"} with status 403 gives "HTTP 403: denied", while {"error":5} falls back to
    // the raw text.
    const bool hasError = body.is_object() && body.contains("error") && body["error"].is_string();
    return QStringLiteral("HTTP %1: %2")
        .arg(status)
        .arg(hasError ? QString::fromStdString(body["error"].get<std::string>()) : QString::fromUtf8(raw));
}

HttpClient::HttpClient(QString baseUrl) : _baseUrl(std::move(baseUrl)) {}

HttpResult HttpClient::post(const QString& path, const Json& body, const Headers& headers)
{
    return postRaw(path, QByteArray::fromStdString(body.dump()), "application/json", headers);
}

HttpResult HttpClient::postRaw(const QString& path, const QByteArray& body, const QByteArray& contentType,
                               const Headers& headers)
{
    QNetworkRequest request(QUrl(_baseUrl + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    return finish(_network.post(request, body));
}

HttpResult HttpClient::get(const QString& path)
{
    return finish(_network.get(QNetworkRequest(QUrl(_baseUrl + path))));
}

HttpResult HttpClient::send(const QByteArray& method, const QString& path, const Headers& headers,
                            const QByteArray& body)
{
    QNetworkRequest request(QUrl(_baseUrl + path));
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    return finish(_network.sendCustomRequest(request, method, body));
}

HttpResult HttpClient::master(const QString& function, const Json& body, const QString& idToken,
                              const QByteArray& installation)
{
    return post(QLatin1Char('/') + function, body,
                {{"authorization", "Bearer " + idToken.toLatin1()},
                 {"x-zembra-device-id", installation},
                 {"x-zembra-device-platform", "macos"}});
}

HttpResult HttpClient::finish(QNetworkReply* reply)
{
    if (!waitUntil([reply] { return reply->isFinished(); })) {
        reply->abort();
        reply->deleteLater();
        throw std::runtime_error("no reply from the backend");
    }
    HttpResult result;
    // A reply that finished without an HTTP response, such as a refused connection, has no such
    // attribute, so status becomes 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.raw = reply->readAll();
    // The final false makes invalid JSON yield a discarded value instead of an exception.
    result.body = Json::parse(result.raw.constData(), result.raw.constData() + result.raw.size(), nullptr, false);
    if (result.body.is_discarded()) {
        result.body = nullptr;
    }
    reply->deleteLater();
    return result;
}

}  // namespace zembra::test
