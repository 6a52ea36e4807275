#include "app/services/session/transfer/peer_file_transfer_host.h"

#include "platform/errors/errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zembra {

namespace {

namespace messages = peer_file_messages;

// "report (1).pdf" up to "report (9999).pdf"; a folder fuller than that needs a person, not a number.
constexpr int kMaxNameVariant = 9'999;

Json control(const char* type, const QString& id)
{
    return Json{{"type", type}, {"id", id.toStdString()}};
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Moves `from` to `to` unless `to` exists; 0 or the errno of the failure (EEXIST when taken).
int renameWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without that flag: a hard link fails on an existing name just the same.
    if (::link(source.constData(), target.constData()) != 0) {
        return errno;
    }
    ::unlink(source.constData());
    return 0;
}

// Moves the part file to the first free name of the folder. A name that another program takes
// between the look and the move is skipped, never overwritten.
QString storeUnderFreeName(const QString& partPath, const QString& folder, const QString& name)
{
    const QDir directory(folder);
    for (int number = 0; number <= kMaxNameVariant; ++number) {
        const QString candidate = directory.filePath(peerFileNameVariant(name, number));
        if (QFileInfo::exists(candidate)) {
            continue;
        }
        const int error = renameWithoutReplacing(partPath, candidate);
        if (error == 0) {
            return candidate;
        }
        if (error != EEXIST) {
            throw StateError(QStringLiteral("Impossibile salvare il file ricevuto: ") + systemErrorText(error));
        }
    }
    throw StateError(QStringLiteral("Impossibile creare un nome file univoco."));
}

// The reason a peer gets for a failure: the system's own message, which never holds a local path.
QString reasonForPeer(const std::exception& error)
{
    if (const auto* state = dynamic_cast<const StateError*>(&error)) {
        return state->message();
    }
    return QStringLiteral("Trasferimento non riuscito.");
}

}  // namespace

struct PeerFileTransferHost::IncomingPeerFile {
    QString id;
    QString name;
    qint64 sizeBytes = 0;
    QString folder;
    QString partPath;
    QFile sink;
    QCryptographicHash sha256{QCryptographicHash::Sha256};
    qint64 receivedBytes = 0;
    bool started = false;
};

PeerFileTransferHost::PeerFileTransferHost(RtcDataChannel& channel, IncomingFileCallback onIncomingFile,
                                           FileTransferProgressCallback onProgress, PeerFilePartLedger* partFiles)
    : _channel(channel), _onIncomingFile(std::move(onIncomingFile)), _onProgress(std::move(onProgress)), _partFiles(partFiles)
{
    _channel.setCallbacks({
        .onStateChange =
            [this](RtcDataChannelState state) {
                // On the chain, so that a completion under way finishes before the discard looks.
                if (state == RtcDataChannelState::closed) {
                    _enqueue([this]() -> QCoro::Task<void> {
                        _discardIncoming();
                        co_return;
                    });
                }
            },
        .onMessage =
            [this](const RtcDataChannelMessage& message) {
                _enqueue([this, message]() { return _handleMessage(message); });
            },
        .onBufferedAmountLow = {},
    });
}

PeerFileTransferHost::~PeerFileTransferHost()
{
    *_alive = false;
    if (!_disposed) {
        _disposed = true;
        _releaseIncoming();
        _channel.setCallbacks({});
    }
}

QCoro::Task<void> PeerFileTransferHost::dispose()
{
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    _discardIncoming();
    _channel.setCallbacks({});
}

void PeerFileTransferHost::_enqueue(std::function<QCoro::Task<void>()> job)
{
    const std::shared_ptr<bool> alive = _alive;
    _messageChain.enqueue([this, alive, job = std::move(job)]() -> QCoro::Task<void> {
        if (!*alive || _disposed) {
            co_return;
        }
        try {
            co_await job();
        } catch (const std::exception& error) {
            if (*alive) {
                _failIncoming(reasonForPeer(error));
            }
        }
    });
}

QCoro::Task<void> PeerFileTransferHost::_handleMessage(RtcDataChannelMessage message)
{
    if (message.binary) {
        _receiveChunk(message.data);
        co_return;
    }
    Json object;
    try {
        object = json::parseObject(message.data);
    } catch (const FormatError&) {
        co_return;
    }
    const QString type = json::text(object, "type");
    const bool forIncoming = _incoming && json::text(object, "id") == _incoming->id;
    if (type == QLatin1String(messages::offer)) {
        co_await _handleOffer(std::move(object));
    } else if (type == QLatin1String(messages::start)) {
        if (forIncoming) {
            _incoming->started = true;
            _report(_incoming->name, _incoming->receivedBytes, _incoming->sizeBytes, FileTransferPhase::transferring);
        }
    } else if (type == QLatin1String(messages::complete)) {
        _completeIncoming(object);
    } else if (type == QLatin1String(messages::cancel)) {
        if (forIncoming) {
            _discardIncoming();
        }
    }
}

QCoro::Task<void> PeerFileTransferHost::_handleOffer(Json offer)
{
    const QString id = json::text(offer, "id");
    const QString name = json::text(offer, "name");
    std::optional<qint64> sizeBytes;
    try {
        sizeBytes = json::integer(offer, "sizeBytes");
    } catch (const FormatError&) {
        co_return;
    }
    if (!isValidPeerTransferId(id) || name.isEmpty() || !sizeBytes || *sizeBytes < 0) {
        co_return;
    }
    if (_incoming || *sizeBytes > kPeerFileMaxBytes) {
        _sendJson(control(messages::rejected, id));
        co_return;
    }

    const FileTransferOffer details{.name = sanitizePeerFileName(name), .sizeBytes = *sizeBytes};
    _report(details.name, 0, details.sizeBytes, FileTransferPhase::waitingForApproval);
    const std::shared_ptr<bool> alive = _alive;
    std::optional<QString> folder;
    bool approvalFailed = false;
    try {
        if (_onIncomingFile) {
            folder = co_await _onIncomingFile(details);
        }
    } catch (const std::exception&) {
        approvalFailed = true;
    }
    if (!*alive) {
        co_return;
    }
    if (approvalFailed) {
        // The owner's error may name local folders; the peer learns only that it failed here.
        _refuse(id, details, QStringLiteral("Impossibile preparare la ricezione del file."));
        co_return;
    }
    if (_disposed || !folder || folder->isEmpty()) {
        _refuse(id, details, {});
        co_return;
    }

    auto incoming = std::make_unique<IncomingPeerFile>();
    incoming->id = id;
    incoming->name = details.name;
    incoming->sizeBytes = details.sizeBytes;
    incoming->folder = *folder;
    incoming->partPath = QDir(*folder).filePath(u'.' + id + QStringLiteral(".zembra-part"));
    if (!QDir().mkpath(*folder)) {
        _refuse(id, details, QStringLiteral("Impossibile creare la cartella di destinazione."));
        co_return;
    }
    incoming->sink.setFileName(incoming->partPath);
    // Only a file of our own making: never truncate or write through a file or link of that name.
    if (!incoming->sink.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        _refuse(id, details, QStringLiteral("Impossibile creare il file di ricezione: ") + incoming->sink.errorString());
        co_return;
    }
    if (_partFiles) {
        _partFiles->add(incoming->partPath);
    }
    _incoming = std::move(incoming);
    // The channel may have closed while the owner decided: nobody would send the data or cancel.
    if (_channel.state() != RtcDataChannelState::open) {
        _discardIncoming();
        co_return;
    }
    _sendJson(control(messages::accepted, id));
}

void PeerFileTransferHost::_refuse(const QString& id, const FileTransferOffer& offer, const QString& reason)
{
    _report(offer.name, 0, offer.sizeBytes, FileTransferPhase::failed);
    Json reply = control(messages::rejected, id);
    if (!reason.isEmpty()) {
        reply["reason"] = reason.toStdString();
    }
    _sendJson(reply);
}

void PeerFileTransferHost::_receiveChunk(const QByteArray& piece)
{
    if (!_incoming || !_incoming->started || piece.isEmpty()) {
        return;
    }
    IncomingPeerFile& file = *_incoming;
    if (file.receivedBytes + piece.size() > file.sizeBytes) {
        _failIncoming(QStringLiteral("Dimensione del file non valida."));
        return;
    }
    if (file.sink.write(piece) != piece.size()) {
        throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file.sink.errorString());
    }
    file.sha256.addData(piece);
    file.receivedBytes += piece.size();
    _report(file.name, file.receivedBytes, file.sizeBytes, FileTransferPhase::transferring);
}

void PeerFileTransferHost::_completeIncoming(const Json& message)
{
    if (!_incoming || !_incoming->started || json::text(message, "id") != _incoming->id ||
        _incoming->receivedBytes != _incoming->sizeBytes) {
        return;
    }
    IncomingPeerFile& file = *_incoming;
    const QString digest = QString::fromLatin1(file.sha256.result().toHex());
    const Json* expected = json::member(message, "sha256");
    if (!expected || json::textForm(*expected).toLower() != digest) {
        _failIncoming(QStringLiteral("Verifica SHA-256 non riuscita."));
        return;
    }
    if (!file.sink.flush()) {
        throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file.sink.errorString());
    }
    file.sink.close();
    if (file.sink.error() != QFileDevice::NoError) {
        throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file.sink.errorString());
    }
    storeUnderFreeName(file.partPath, file.folder, file.name);
    if (_partFiles) {
        _partFiles->remove(file.partPath);
    }
    const std::unique_ptr<IncomingPeerFile> stored = std::move(_incoming);
    _report(stored->name, stored->receivedBytes, stored->sizeBytes, FileTransferPhase::completed);
    _sendJson(control(messages::finished, stored->id));
}

void PeerFileTransferHost::_failIncoming(const QString& reason)
{
    const std::unique_ptr<IncomingPeerFile> file = _releaseIncoming();
    if (!file) {
        return;
    }
    _report(file->name, file->receivedBytes, file->sizeBytes, FileTransferPhase::failed);
    Json message = control(messages::failed, file->id);
    message["reason"] = reason.toStdString();
    try {
        _sendJson(message);
    } catch (const std::exception&) {
        // The sender learns of the failure from the closed channel or its own time-out.
    }
}

void PeerFileTransferHost::_discardIncoming()
{
    const std::unique_ptr<IncomingPeerFile> file = _releaseIncoming();
    if (file) {
        _report(file->name, file->receivedBytes, file->sizeBytes, FileTransferPhase::failed);
    }
}

// Forgets the incoming file, closes it and deletes its part file.
std::unique_ptr<PeerFileTransferHost::IncomingPeerFile> PeerFileTransferHost::_releaseIncoming()
{
    std::unique_ptr<IncomingPeerFile> file = std::move(_incoming);
    if (file) {
        file->sink.close();
        QFile::remove(file->partPath);
        if (_partFiles) {
            _partFiles->remove(file->partPath);
        }
    }
    return file;
}

void PeerFileTransferHost::_report(const QString& name, qint64 receivedBytes, qint64 sizeBytes,
                                   FileTransferPhase phase)
{
    if (_onProgress) {
        _onProgress(FileTransferProgress{
            .name = name, .transferredBytes = receivedBytes, .sizeBytes = sizeBytes, .phase = phase, .outgoing = false});
    }
}

void PeerFileTransferHost::_sendJson(const Json& message)
{
    if (_channel.state() == RtcDataChannelState::open) {
        _channel.sendText(json::toText(message));
    }
}

}  // namespace zembra
