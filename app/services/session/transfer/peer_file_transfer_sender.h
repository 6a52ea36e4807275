#pragma once

#include "app/services/session/transfer/peer_file_transfer.h"
#include "platform/async/completer.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_data_channel.h"

#include <qcoro6/qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace zembra {


// Sends files, one at a time, on one data channel: offer, the receiver's approval, 16 KiB binary
// pieces paced by the channel's buffer, and a SHA-256 the receiver checks before it confirms.
// The channel is borrowed: it must outlive the sender, or the sender must be disposed first.
class PeerFileTransferSender {
public:
    // A channel has one set of callbacks, which the sender takes: `onChannelState` passes its state
    // changes on to an owner that follows them too.
    PeerFileTransferSender(RtcDataChannel& channel, FileTransferProgressCallback onProgress,
                           std::function<void(RtcDataChannelState)> onChannelState = {});
    ~PeerFileTransferSender();
    PeerFileTransferSender(const PeerFileTransferSender&) = delete;
    PeerFileTransferSender& operator=(const PeerFileTransferSender&) = delete;

    bool isOpen() const;

    // Completes when the receiver stored the file; throws StateError with the Italian reason, or
    // TimeoutError when the receiver did not answer in time.
    QCoro::Task<void> sendFile(PeerFileByteStream bytes, QString name, qint64 sizeBytes);

    // Idempotent. A transfer under way fails; no cancel is sent.
    void dispose();

private:
    void _onMessage(const RtcDataChannelMessage& message);
    QCoro::Task<void> _waitForBufferSpace();
    void _sendJson(const Json& message);
    void _report(FileTransferPhase phase, bool force = false);
    void _resetTransfer();
    void _throwIfReceiverFailed();

    RtcDataChannel& _channel;
    FileTransferProgressCallback _onProgress;

    std::optional<QString> _transferId;
    QString _name;
    qint64 _sizeBytes = 0;
    qint64 _sentBytes = 0;
    std::optional<Completer<bool>> _approval;
    std::optional<Completer<void>> _completion;
    // A failure the receiver reported while pieces were still going out.
    std::exception_ptr _receiverFailure;
    // Set while waiting for buffer space; the channel's low-buffer event ends the wait early.
    std::optional<Completer<void>> _bufferSpace;

    std::chrono::steady_clock::time_point _lastReport{};
    bool _disposed = false;
    qint64 _transferCounter = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
