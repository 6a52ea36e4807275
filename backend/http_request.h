#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <memory>

namespace zembra::backend {

// One request as the server read it: its head, its body (unless a receiver took it) and the peer
// that sent it.
struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent, still percent-encoded
    QUrl url;           // the target as a relative URL: path and query
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress peer;

    bool isPost() const { return method == "POST"; }
    QString path() const { return url.path(); }
    QUrlQuery query() const { return QUrlQuery(url); }
    // The first header of that name (names compare without case), empty when there is none.
    QByteArray header(const QByteArray& name) const;
    // The content type without its parameters, in lower case ("application/json").
    QByteArray mediaType() const;
};

// What the server sends back: a status, the content type and the body bytes, or a device
// (an open file) whose `streamSize` bytes are sent a piece at a time instead.
struct HttpResponse {
    int status = 200;
    QByteArray contentType = QByteArrayLiteral("application/json");
    QByteArray body;
    std::unique_ptr<QIODevice> stream;
    qint64 streamSize = 0;
};

}  // namespace zembra::backend
