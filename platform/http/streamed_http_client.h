#pragma once

#include "platform/http/json_http_client.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <qcoro6/qcoro/qcoroasyncgenerator.h>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace zembra {

// Bytes of a file as they are read or received, in blocks of any length. Dropping the generator
// stops the reading.
using ByteStream = QCoro::AsyncGenerator<QByteArray>;

// Named first when awaited: GCC 12 co_await temporaries.
struct StreamedRequest {
    enum class Method { get, post, deleteResource };

    Method method = Method::get;
    QUrl url{};
    std::vector<HttpHeader> headers{};
};

// A reply whose status and headers have arrived; the body is read on demand. Dropping it before
// the body has ended aborts the transfer, so nothing more is received.
class StreamedReply {
public:
    // Bodies read whole (listings, error texts) are JSON-sized; a larger one is not what was asked for.
    static constexpr qsizetype defaultBodyLimit = jsonReplyLimit;

    StreamedReply(StreamedReply&&) noexcept;
    StreamedReply& operator=(StreamedReply&&) noexcept;
    ~StreamedReply();

    int status() const { return _status; }
    bool isSuccessStatus() const { return _status >= 200 && _status <= 299; }

    // The body as it arrives. Throws HttpConnectionError when the transfer breaks off and
    // StateError when it ends short of the length its headers declared.
    static ByteStream body(StreamedReply reply);

    // The whole body; throws StateError when it is longer than `limit`.
    QCoro::Task<QByteArray> readAll(qsizetype limit = defaultBodyLimit);
    // The first `limit` bytes of the body; the rest is not received.
    QCoro::Task<QByteArray> readUpTo(qsizetype limit);

private:
    friend class StreamedHttpClient;
    StreamedReply(QNetworkReply* reply, int status, QString url);

    void abort();
    // Resumes once the status line has arrived; throws HttpConnectionError when none came.
    QCoro::Task<void> awaitStatus();

    QPointer<QNetworkReply> _reply;
    int _status = 0;
    QString _url;
};

// HTTP(S) exchanges whose bodies are streams: a download is handed over once its headers have
// arrived, an upload pipes a byte stream of declared length into the request. The rules of
// JsonHttpClient hold: https, or http to loopback only; TLS errors never ignored; no redirects.
// There are no time limits: a transfer takes as long as the file needs.
class StreamedHttpClient {
public:
    StreamedHttpClient();
    // Aborts the exchanges in flight; their awaiters resume with a connection error.
    ~StreamedHttpClient();

    StreamedHttpClient(const StreamedHttpClient&) = delete;
    StreamedHttpClient& operator=(const StreamedHttpClient&) = delete;

    // Sends a request with an empty body and returns once the reply's headers have arrived.
    // Throws StateError for an address that is not allowed and HttpConnectionError when no
    // HTTP reply came. Any HTTP status is returned, not thrown.
    QCoro::Task<StreamedReply> send(StreamedRequest request);

    // POSTs exactly `length` bytes of `body` and returns once the reply's headers have arrived.
    // A stream that ends short of `length` or runs past it aborts the request with StateError,
    // so the service never stores a file other than the one described.
    QCoro::Task<StreamedReply> upload(StreamedRequest request, ByteStream body, qint64 length);

private:
    QNetworkReply* start(const StreamedRequest& request, QIODevice* body);

    std::unique_ptr<QNetworkAccessManager> _network;
    std::vector<QPointer<QNetworkReply>> _inFlight;
};

}  // namespace zembra
