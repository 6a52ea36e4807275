#pragma once

#include "platform/webrtc/rtc_types.h"

#include <QtGlobal>
#include <functional>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// One SCTP data channel. Every callback runs on the Qt main thread.
class RtcDataChannel {
public:
    // The largest message the stack carries; a larger one would close the channel, so it is refused.
    static constexpr qsizetype maxMessageSize = 256 * 1024;

    struct Callbacks {
        std::function<void(RtcDataChannelState)> onStateChange;
        // Messages that arrive before this is set are kept and handed over when it is.
        std::function<void(const RtcDataChannelMessage&)> onMessage;
        // The buffered amount fell to or below the low threshold.
        std::function<void(quint64 bufferedAmount)> onBufferedAmountLow;
    };

    struct Impl;
    explicit RtcDataChannel(std::shared_ptr<Impl> impl);
    ~RtcDataChannel();
    RtcDataChannel(const RtcDataChannel&) = delete;
    RtcDataChannel& operator=(const RtcDataChannel&) = delete;

    void setCallbacks(Callbacks callbacks);

    QString label() const;
    // The options it was created with (its stream id once known).
    RtcDataChannelInit init() const;
    int id() const;
    // The state as last reported on the main thread; closed once the connection failed or closed.
    RtcDataChannelState state() const;

    // Bytes queued and not yet sent, as of the last send or report.
    quint64 bufferedAmount() const;
    // The bytes queued right now.
    QCoro::Task<quint64> currentBufferedAmount();
    quint64 bufferedAmountLowThreshold() const;
    void setBufferedAmountLowThreshold(quint64 threshold);

    // Throw StateError when the channel is not open or the message is larger than maxMessageSize,
    // PlatformError when the stack refuses it.
    void sendText(const QString& text);
    void sendBinary(const QByteArray& data);

    void close();

    Impl& impl() const { return *_impl; }

private:
    void send(const QByteArray& data, bool binary);

    std::shared_ptr<Impl> _impl;
};

}  // namespace zembra
