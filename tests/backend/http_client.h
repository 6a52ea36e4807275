#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <nlohmann/json.hpp>

namespace zembra::test {

using Json = nlohmann::ordered_json;

struct HttpResult {
    int status = 0;
    QByteArray raw;
    Json body;  // the parsed reply, null when it is not JSON

    // The text the clients derive for a non-2xx reply: "HTTP <status>: <error>".
    QString failureText() const;
};

// A plain HTTP client for talking to the backend from a test, one request at a time.
class HttpClient {
public:
    explicit HttpClient(QString baseUrl);

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    HttpResult post(const QString& path, const Json& body, const Headers& headers = {});
    HttpResult postRaw(const QString& path, const QByteArray& body, const QByteArray& contentType,
                       const Headers& headers = {});
    HttpResult get(const QString& path);
    // Any method; `path` may hold escapes ("%2F"), which are sent as they are.
    HttpResult send(const QByteArray& method, const QString& path, const Headers& headers, const QByteArray& body = {});

    // A backend function call with the master headers for `idToken`.
    HttpResult master(const QString& function, const Json& body, const QString& idToken,
                      const QByteArray& installation = "installation-test");

private:
    HttpResult finish(class QNetworkReply* reply);

    QString _baseUrl;
    QNetworkAccessManager _network;
};

}  // namespace zembra::test
