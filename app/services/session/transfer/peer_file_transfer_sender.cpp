#include "app/services/session/transfer/peer_file_transfer_sender.h"

#include "platform/errors/errors.h"

#include <QCryptographicHash>
#include <QTimer>

namespace zembra {

namespace {

using namespace std::chrono_literals;
namespace messages = peer_file_messages;

// How often a paused sender looks again when no low-buffer report came.
constexpr auto kBufferPollInterval = 20ms;
// The person at the other end decides on the offer; the check and rename of a large file also take time.
constexpr auto kAnswerTimeout = 300s;

const QString kConnectionLostWhileSending = QStringLiteral("Connessione interrotta durante il trasferimento.");
const QString kSessionEnded = QStringLiteral("Sessione terminata.");

QString newTransferId(qint64 counter)
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return QString::number(micros.count()) + u'-' + QString::number(counter);
}

Json control(const char* type, const QString& id)
{
    return Json{{"type", type}, {"id", id.toStdString()}};
}

}  // namespace

PeerFileTransferSender::PeerFileTransferSender(RtcDataChannel& channel, FileTransferProgressCallback onProgress,
                                               std::function<void(RtcDataChannelState)> onChannelState)
    : _channel(channel), _onProgress(std::move(onProgress))
{
    _channel.setBufferedAmountLowThreshold(kPeerFileBufferLowBytes);
    _channel.setCallbacks({
        .onStateChange = std::move(onChannelState),
        .onMessage = [this](const RtcDataChannelMessage& message) { _onMessage(message); },
        .onBufferedAmountLow =
            [this](quint64) {
                if (_bufferSpace) {
                    _bufferSpace->complete();
                }
            },
    });
}

PeerFileTransferSender::~PeerFileTransferSender()
{
    *_alive = false;
    dispose();
}

bool PeerFileTransferSender::isOpen() const
{
    return !_disposed && _channel.state() == RtcDataChannelState::open;
}

void PeerFileTransferSender::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    if (_approval) {
        _approval->fail(StateError(kSessionEnded));
    }
    if (_completion) {
        _completion->fail(StateError(kSessionEnded));
    }
    if (_bufferSpace) {
        _bufferSpace->complete();
    }
    _channel.setCallbacks({});
}

QCoro::Task<void> PeerFileTransferSender::sendFile(PeerFileByteStream bytes, QString name, qint64 sizeBytes)
{
    if (!isOpen()) {
        throw StateError(QStringLiteral("Canale di trasferimento non disponibile."));
    }
    if (_transferId) {
        throw StateError(QStringLiteral("Un trasferimento è già attivo."));
    }
    if (sizeBytes < 0 || sizeBytes > kPeerFileMaxBytes) {
        throw StateError(QStringLiteral("Il file supera il limite consentito di 512 MB."));
    }

    const std::shared_ptr<bool> alive = _alive;
    const QString id = newTransferId(_transferCounter++);
    _transferId = id;
    _name = sanitizePeerFileName(name);
    _sizeBytes = sizeBytes;
    _sentBytes = 0;
    Completer<bool> approval;
    Completer<void> completion;
    _approval = approval;
    _completion = completion;
    _report(FileTransferPhase::waitingForApproval, true);

    // Once the sender is gone its members are too; the failure then goes straight to the caller.
    const auto ensureAlive = [&alive] {
        if (!*alive) {
            throw StateError(kSessionEnded);
        }
    };

    std::exception_ptr failure;
    try {
        _sendJson(Json{{"type", messages::offer},
                       {"id", id.toStdString()},
                       {"name", _name.toStdString()},
                       {"sizeBytes", sizeBytes}});
        approval.failAfter(kAnswerTimeout);
        const bool accepted = co_await approval;
        ensureAlive();
        if (!accepted) {
            throw StateError(QStringLiteral("Il dispositivo remoto ha rifiutato il file."));
        }
        _sendJson(control(messages::start, id));

        QCryptographicHash sha256(QCryptographicHash::Sha256);
        {
            // Leaving this scope, also by a failure, drops the stream and so stops the reading.
            PeerFileByteStream stream = std::move(bytes);
            for (auto block = co_await stream.begin(); block != stream.end(); co_await ++block) {
                ensureAlive();
                const QByteArray data = *block;
                for (qsizetype offset = 0; offset < data.size(); offset += kPeerFileChunkBytes) {
                    const qsizetype length = std::min(kPeerFileChunkBytes, data.size() - offset);
                    if (_sentBytes + length > _sizeBytes) {
                        throw StateError(QStringLiteral("Il file è cambiato durante il trasferimento."));
                    }
                    co_await _waitForBufferSpace();
                    ensureAlive();
                    // The channel copies the bytes before it returns, so the piece needs no copy of its own.
                    const QByteArray piece = QByteArray::fromRawData(data.constData() + offset, length);
                    _channel.sendBinary(piece);
                    sha256.addData(piece);
                    _sentBytes += length;
                    _report(FileTransferPhase::transferring);
                }
            }
            ensureAlive();
        }
        if (_sentBytes != _sizeBytes) {
            throw StateError(QStringLiteral("Il file è cambiato durante il trasferimento."));
        }
        _throwIfReceiverFailed();
        Json complete = control(messages::complete, id);
        complete["sha256"] = sha256.result().toHex().toStdString();
        _sendJson(complete);
        completion.failAfter(kAnswerTimeout);
        co_await completion;
        ensureAlive();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (!*alive) {
            std::rethrow_exception(failure);
        }
        if (isOpen()) {
            try {
                _sendJson(control(messages::cancel, id));
            } catch (const std::exception&) {
                // The transfer has failed already; a lost cancel changes nothing for the caller.
            }
        }
        _report(FileTransferPhase::failed, true);
        _resetTransfer();
        std::rethrow_exception(failure);
    }
    _report(FileTransferPhase::completed, true);
    _resetTransfer();
}

QCoro::Task<void> PeerFileTransferSender::_waitForBufferSpace()
{
    const std::shared_ptr<bool> alive = _alive;
    while (!_disposed && _channel.state() == RtcDataChannelState::open) {
        _throwIfReceiverFailed();
        if (_channel.bufferedAmount() < kPeerFileMaxBufferedBytes) {
            co_return;
        }
        Completer<void> space;
        _bufferSpace = space;
        QTimer::singleShot(kBufferPollInterval, [space]() mutable { space.complete(); });
        co_await space;
        if (!*alive) {
            throw StateError(kConnectionLostWhileSending);
        }
        _bufferSpace.reset();
    }
    throw StateError(kConnectionLostWhileSending);
}

// The receiver gave up while pieces were still going out: sending the rest would be wasted.
void PeerFileTransferSender::_throwIfReceiverFailed()
{
    if (_receiverFailure) {
        std::rethrow_exception(_receiverFailure);
    }
}

void PeerFileTransferSender::_sendJson(const Json& message)
{
    if (!isOpen()) {
        throw StateError(QStringLiteral("Connessione interrotta."));
    }
    _channel.sendText(json::toText(message));
}

void PeerFileTransferSender::_report(FileTransferPhase phase, bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - _lastReport < kPeerFileProgressInterval) {
        return;
    }
    _lastReport = now;
    if (_onProgress) {
        _onProgress(FileTransferProgress{
            .name = _name, .transferredBytes = _sentBytes, .sizeBytes = _sizeBytes, .phase = phase, .outgoing = true});
    }
}

void PeerFileTransferSender::_resetTransfer()
{
    _transferId.reset();
    _name.clear();
    _sizeBytes = 0;
    _sentBytes = 0;
    _approval.reset();
    _completion.reset();
    _receiverFailure = nullptr;
}

void PeerFileTransferSender::_onMessage(const RtcDataChannelMessage& message)
{
    if (message.binary || !_transferId) {
        return;
    }
    Json object;
    try {
        object = json::parseObject(message.data);
    } catch (const FormatError&) {
        return;
    }
    if (json::text(object, "id") != *_transferId) {
        return;
    }
    const QString type = json::text(object, "type");
    if (type == QLatin1String(messages::accepted)) {
        if (_approval) {
            _approval->complete(true);
        }
    } else if (type == QLatin1String(messages::rejected)) {
        if (_approval) {
            _approval->complete(false);
        }
    } else if (type == QLatin1String(messages::finished)) {
        if (_completion) {
            _completion->complete();
        }
    } else if (type == QLatin1String(messages::failed)) {
        const QString reason = json::text(object, "reason");
        const StateError error(reason.isEmpty() ? QStringLiteral("Trasferimento non riuscito.") : reason);
        if (_approval && !_approval->isCompleted()) {
            _approval->fail(error);
        } else if (_completion && !_completion->isCompleted()) {
            _receiverFailure = std::make_exception_ptr(error);
            _completion->fail(error);
        }
    }
}

}  // namespace zembra
