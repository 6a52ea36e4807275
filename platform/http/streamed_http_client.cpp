#include "platform/http/streamed_http_client.h"

#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "platform/http/tls_trust.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <cstring>
#include <functional>

namespace zembra {

namespace {

// A block handed to the reader at a time, and what the network may hold ahead of it: enough to
// keep a fast link busy, small enough that a slow reader never holds a file in memory.
constexpr qint64 blockBytes = 256 * 1024;
constexpr qint64 readAheadBytes = 1024 * 1024;
// What an upload may hold ahead of the network.
constexpr qint64 uploadAheadBytes = 1024 * 1024;

// Resumes at the reply's next sign of progress (data, headers, its end or its deletion), or when
// `also` is called.
QCoro::Task<void> nextActivity(QPointer<QNetworkReply> reply, std::function<void()>* also = nullptr)
{
    if (!reply || reply->isFinished()) {
        co_return;
    }
    Completer<void> woke;
    QObject context;
    auto wake = [woke]() mutable { woke.complete(); };
    QObject::connect(reply, &QNetworkReply::readyRead, &context, wake);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, wake);
    QObject::connect(reply, &QNetworkReply::finished, &context, wake);
    QObject::connect(reply, &QObject::destroyed, &context, wake);
    if (also) {
        *also = wake;
    }
    co_await woke;
    // `also` lives in an object the reply owns.
    if (also && reply) {
        *also = nullptr;
    }
}

// The request body of an upload: blocks appended by the pump, read by the network as it sends.
class StreamUploadDevice : public QIODevice {
public:
    StreamUploadDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending() + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return _ended && pending() == 0; }

    qint64 pending() const { return _buffer.size() - _offset; }

    void append(const QByteArray& block)
    {
        _buffer.append(block);
        Q_EMIT readyRead();
    }

    void end()
    {
        _ended = true;
        Q_EMIT readChannelFinished();
    }

    // Called each time the network took bytes.
    std::function<void()> onConsumed;

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, pending());
        if (count == 0) {
            return _ended ? -1 : 0;
        }
        std::memcpy(data, _buffer.constData() + _offset, size_t(count));
        _offset += count;
        if (_offset == _buffer.size()) {
            _buffer.clear();
            _offset = 0;
        }
        if (onConsumed) {
            onConsumed();
        }
        return count;
    }

    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray _buffer;
    qint64 _offset = 0;
    bool _ended = false;
};

int statusOf(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

}  // namespace

StreamedReply::StreamedReply(QNetworkReply* reply, int status, QString url)
    : _reply(reply), _status(status), _url(std::move(url))
{
}

StreamedReply::StreamedReply(StreamedReply&& other) noexcept
    : _reply(std::move(other._reply)), _status(other._status), _url(std::move(other._url))
{
    other._reply = nullptr;
}

StreamedReply& StreamedReply::operator=(StreamedReply&& other) noexcept
{
    if (this != &other) {
        abort();
        _reply = std::move(other._reply);
        other._reply = nullptr;
        _status = other._status;
        _url = std::move(other._url);
    }
    return *this;
}

StreamedReply::~StreamedReply()
{
    abort();
}

void StreamedReply::abort()
{
    if (_reply) {
        QNetworkReply* reply = _reply.data();
        _reply = nullptr;
        if (!reply->isFinished()) {
            reply->abort();
        }
        reply->deleteLater();
    }
}

ByteStream StreamedReply::body(StreamedReply reply)
{
    const QVariant declared = reply._reply ? reply._reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
    qint64 received = 0;
    while (true) {
        if (!reply._reply) {
            throw HttpConnectionError(false, QStringLiteral("Request abandoned"), reply._url);
        }
        if (reply._reply->bytesAvailable() > 0) {
            QByteArray block = reply._reply->read(blockBytes);
            received += block.size();
            co_yield block;
            continue;
        }
        if (reply._reply->isFinished()) {
            break;
        }
        co_await nextActivity(reply._reply);
    }
    if (reply._reply->error() != QNetworkReply::NoError) {
        throw HttpConnectionError(false, reply._reply->errorString(), reply._url);
    }
    if (declared.isValid() && received != declared.toLongLong()) {
        throw StateError(QStringLiteral("Download incompleto: ricevuti %1 byte su %2.")
                             .arg(received)
                             .arg(declared.toLongLong()));
    }
}

QCoro::Task<void> StreamedReply::awaitStatus()
{
    while (_reply && !_reply->isFinished() && statusOf(_reply) == 0) {
        co_await nextActivity(_reply);
    }
    if (!_reply) {
        throw HttpConnectionError(false, QStringLiteral("Request abandoned"), _url);
    }
    _status = statusOf(_reply);
    if (_status == 0) {
        const bool refused = _reply->error() == QNetworkReply::ConnectionRefusedError;
        throw HttpConnectionError(refused, TlsTrust::failureText(*_reply), _url);
    }
}

QCoro::Task<QByteArray> StreamedReply::readUpTo(qsizetype limit)
{
    QByteArray bytes;
    while (_reply && bytes.size() < limit) {
        if (_reply->bytesAvailable() > 0) {
            bytes.append(_reply->read(limit - bytes.size()));
            continue;
        }
        if (_reply->isFinished()) {
            break;
        }
        co_await nextActivity(_reply);
    }
    abort();
    co_return bytes;
}

QCoro::Task<QByteArray> StreamedReply::readAll(qsizetype limit)
{
    // One byte past the limit tells a body of exactly `limit` bytes from a longer one.
    QByteArray bytes = co_await readUpTo(limit + 1);
    if (bytes.size() > limit) {
        throw StateError(QStringLiteral("Risposta del servizio troppo grande."));
    }
    co_return bytes;
}

StreamedHttpClient::StreamedHttpClient() : _network(std::make_unique<QNetworkAccessManager>())
{
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

StreamedHttpClient::~StreamedHttpClient()
{
    // Aborting resumes each awaiter while the replies still exist; deleting them would not.
    auto inFlight = std::move(_inFlight);
    for (const auto& reply : inFlight) {
        if (reply && !reply->isFinished()) {
            reply->abort();
        }
    }
}

QNetworkReply* StreamedHttpClient::start(const StreamedRequest& request, QIODevice* body)
{
    if (!isAllowedBackendUrl(request.url)) {
        throw StateError(QStringLiteral("Indirizzo del backend non valido: serve https (http solo verso 127.0.0.1)."));
    }
    QNetworkRequest netRequest(request.url);
    netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The body's length is only checked when no compression stands between it and the reader.
    netRequest.setRawHeader("accept-encoding", "identity");
    for (const auto& header : request.headers) {
        netRequest.setRawHeader(header.name, header.value);
    }
    TlsTrust::apply(netRequest);
    QNetworkReply* reply = nullptr;
    switch (request.method) {
    case StreamedRequest::Method::get:
        reply = _network->get(netRequest);
        break;
    case StreamedRequest::Method::deleteResource:
        reply = _network->deleteResource(netRequest);
        break;
    case StreamedRequest::Method::post:
        if (body) {
            netRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            reply = _network->post(netRequest, body);
        } else {
            reply = _network->post(netRequest, QByteArray());
        }
        break;
    }
    TlsTrust::watch(reply);
    reply->setReadBufferSize(readAheadBytes);
    _inFlight.erase(std::remove_if(_inFlight.begin(), _inFlight.end(), [](const auto& r) { return r.isNull(); }),
                    _inFlight.end());
    _inFlight.emplace_back(reply);
    return reply;
}

QCoro::Task<StreamedReply> StreamedHttpClient::send(StreamedRequest request)
{
    const QString url = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    StreamedReply handle(start(request, nullptr), 0, url);
    // From here on `this` may be gone (the destructor aborts us): only locals are used.
    co_await handle.awaitStatus();
    co_return handle;
}

QCoro::Task<StreamedReply> StreamedHttpClient::upload(StreamedRequest request, ByteStream body, qint64 length)
{
    const QString url = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    request.headers.push_back({"content-length", QByteArray::number(length)});
    auto* device = new StreamUploadDevice;
    StreamedReply handle(nullptr, 0, url);
    try {
        handle._reply = start(request, device);
    } catch (...) {
        delete device;
        throw;
    }
    // The network reads the body until the reply ends, so the reply owns it.
    device->setParent(handle._reply);

    // From here on `this` may be gone: only locals are used.
    {
        ByteStream stream = std::move(body);
        qint64 sent = 0;
        for (auto block = co_await stream.begin(); block != stream.end(); co_await ++block) {
            if (!handle._reply || handle._reply->isFinished()) {
                // The service answered before taking the whole body; its reply says why.
                break;
            }
            const QByteArray data = *block;
            if (sent + data.size() > length) {
                throw StateError(QStringLiteral("Il file è cambiato durante il caricamento."));
            }
            sent += data.size();
            device->append(data);
            while (handle._reply && !handle._reply->isFinished() && device->pending() > uploadAheadBytes) {
                co_await nextActivity(handle._reply, &device->onConsumed);
            }
        }
        if (handle._reply && !handle._reply->isFinished()) {
            if (sent != length) {
                throw StateError(QStringLiteral("Il file è cambiato durante il caricamento."));
            }
            device->end();
        }
    }
    co_await handle.awaitStatus();
    co_return handle;
}

}  // namespace zembra
