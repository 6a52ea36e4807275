#pragma once

#include "app/services/session/transfer/peer_file_part_ledger.h"
#include "app/services/session/transfer/peer_file_transfer.h"
#include "platform/async/async.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_data_channel.h"

#include <qcoro6/qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace zembra {

// Receives files, one at a time, on one data channel: asks its owner where to store an offered
// file, writes the pieces to a hidden part file while hashing them, and moves the file to a free
// name in that folder only when the sender's SHA-256 matches.
// The channel is borrowed: it must outlive the endpoint, or the endpoint must be disposed first.
class PeerFileTransferHost {
public:
    // Given an offer, yields the folder to store the file in, or nothing to refuse it.
    using IncomingFileCallback = std::function<QCoro::Task<std::optional<QString>>(const FileTransferOffer&)>;

    // `partFiles` (borrowed, optional) lists each part file while it exists.
    PeerFileTransferHost(RtcDataChannel& channel, IncomingFileCallback onIncomingFile,
                         FileTransferProgressCallback onProgress, PeerFilePartLedger* partFiles = nullptr);
    ~PeerFileTransferHost();
    PeerFileTransferHost(const PeerFileTransferHost&) = delete;
    PeerFileTransferHost& operator=(const PeerFileTransferHost&) = delete;

    // Idempotent. Drops the file being received (reported as failed) and every queued message.
    QCoro::Task<void> dispose();

private:
    struct IncomingPeerFile;

    void _enqueue(std::function<QCoro::Task<void>()> job);
    QCoro::Task<void> _handleMessage(RtcDataChannelMessage message);
    QCoro::Task<void> _handleOffer(Json offer);
    void _refuse(const QString& id, const FileTransferOffer& offer, const QString& reason);
    void _receiveChunk(const QByteArray& piece);
    void _completeIncoming(const Json& message);
    void _failIncoming(const QString& reason);
    void _discardIncoming();
    std::unique_ptr<IncomingPeerFile> _releaseIncoming();
    void _report(const QString& name, qint64 receivedBytes, qint64 sizeBytes, FileTransferPhase phase);
    void _sendJson(const Json& message);

    RtcDataChannel& _channel;
    IncomingFileCallback _onIncomingFile;
    FileTransferProgressCallback _onProgress;
    PeerFilePartLedger* _partFiles;
    // Handles messages one after the other, file operations included, in arrival order.
    SerialChain _messageChain;
    std::unique_ptr<IncomingPeerFile> _incoming;
    bool _disposed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
