/*
 * Wraps a native WebRTC data channel in a shared Impl whose fields and callbacks are used on the
 * main thread. The stack's events enter through an observer that copies what it needs and posts a
 * job; the job updates the Impl and then calls the user's callbacks. Outgoing messages go straight
 * to the stack after local checks, while running totals of queued and sent bytes track how much is
 * still waiting. Releasing the Impl detaches it from the stack for good, after which queued jobs
 * do nothing.
 */
#include "platform/webrtc/rtc_data_channel.h"

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_internal.h"

namespace zembra {

namespace {

// The stack closes a channel whose send queue would pass 16 MiB; refuse such a send instead.
constexpr quint64 kMaxQueuedBytes = 16ull * 1024 * 1024;

}  // namespace

// Called on the stack's threads, so it leaves the Impl's fields to the posted jobs. The raw
// channel pointer stays valid because release() unregisters the observer before dropping the
// channel reference.
class RtcDataChannel::Impl::Observer : public webrtc::DataChannelObserver {
public:
    Observer(std::weak_ptr<Impl> owner, webrtc::DataChannelInterface* channel)
        : _owner(std::move(owner)), _channel(channel) {}

    void OnStateChange() override
    {
        // The state is read now and carried by value, so the job reports this change even if the
        // channel has moved on before it runs.
        post([state = rtcFromNative(_channel->state())](Impl& impl) { impl.onState(state); });
    }

    void OnMessage(const webrtc::DataBuffer& buffer) override
    {
        // Makes a deep copy, since the buffer belongs to the stack and the job runs after this
        // call has returned.
        RtcDataChannelMessage message{
            .binary = buffer.binary,
            .data = QByteArray(reinterpret_cast<const char*>(buffer.data.cdata()), qsizetype(buffer.size()))};
        post([message = std::move(message)](Impl& impl) mutable { impl.onMessage(std::move(message)); });
    }

    void OnBufferedAmountChange(uint64_t) override
    {
        // Stored before the flag is tested: if a report is already pending, that report will read
        // this total. With totals 100, 200 and 300 arriving before the job runs, one job reports
        // 300.
        _sentTotal = _channel->bytes_sent();
        // One report in flight at a time; it carries the latest total when it runs.
        if (!_reportPending.exchange(true)) {
            // Capturing `this` relies on the channel check in post(): release() destroys the
            // observer and clears the channel together, so a job that runs still has its observer.
            post([this](Impl& impl) {
                // Cleared before the total is read; in the other order, a change arriving between
                // the two steps would go unreported.
                _reportPending = false;
                impl.onSent(_sentTotal);
            });
        }
    }

private:
    void post(std::function<void(Impl&)> job)
    {
        rtcPostToMain([owner = _owner, job = std::move(job)] {
            // The locked pointer keeps the Impl alive for the whole job, even if a callback drops
            // the last other owner.
            if (auto impl = owner.lock(); impl && impl->channel) {
                job(*impl);
            }
        });
    }

    std::weak_ptr<Impl> _owner;
    webrtc::DataChannelInterface* _channel;
    std::atomic<quint64> _sentTotal{0};
    std::atomic<bool> _reportPending{false};
};

RtcDataChannel::Impl::Impl() = default;

RtcDataChannel::Impl::~Impl()
{
    release();
}

// A factory instead of a constructor, because the observer needs a weak pointer to an Impl already
// owned by a shared_ptr.
std::shared_ptr<RtcDataChannel::Impl> RtcDataChannel::Impl::attach(rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
{
    auto impl = std::make_shared<Impl>();
    impl->channel = channel;
    impl->label = rtcText(channel->label());
    impl->init = {.ordered = channel->ordered(),
                  .maxRetransmits = channel->maxRetransmitsOpt() ? std::optional(*channel->maxRetransmitsOpt()) : std::nullopt,
                  .maxPacketLifeTime = channel->maxPacketLifeTime() ? std::optional(*channel->maxPacketLifeTime()) : std::nullopt,
                  .protocol = rtcText(channel->protocol()),
                  .negotiated = channel->negotiated(),
                  .id = channel->id() >= 0 ? std::optional(channel->id()) : std::nullopt};
    impl->observer = std::make_unique<Observer>(impl, channel.get());
    channel->RegisterObserver(impl->observer.get());
    // Read after registering: a change from here on also arrives as an event.
    impl->state = rtcFromNative(channel->state());
    impl->bytesSent = channel->bytes_sent();
    // Starts the totals so that their difference is what the stack holds now: 500 bytes sent and
    // 200 waiting give 700 queued.
    impl->bytesQueued = impl->bytesSent + channel->buffered_amount();
    rtcRegister(RtcReleaseRank::channel, impl);
    return impl;
}

// Can be called repeatedly; later calls return at once. Unregistering comes first, so the stack no
// longer calls the observer when it is destroyed. The state becomes closed without a call to
// onStateChange, as the callbacks are dropped before it.
void RtcDataChannel::Impl::release()
{
    if (!channel) {
        return;
    }
    channel->UnregisterObserver();
    observer.reset();
    channel = nullptr;
    callbacks = {};
    pending.clear();
    state = RtcDataChannelState::closed;
}

void RtcDataChannel::Impl::forceClosed()
{
    if (!channel || state == RtcDataChannelState::closed) {
        return;
    }
    channel->Close();
    // Reports the closure at once instead of waiting for the stack; its own closed event, arriving
    // later, is then ignored by onState().
    onState(RtcDataChannelState::closed);
}

void RtcDataChannel::Impl::onState(RtcDataChannelState next)
{
    // Closed is final, also when the stack reports the channel later than the connection's failure.
    if (state == RtcDataChannelState::closed || state == next) {
        return;
    }
    state = next;
    if (callbacks.onStateChange) {
        // The callback may destroy the last RtcDataChannel; the guard keeps this Impl alive until
        // it returns.
        auto guard = shared_from_this();
        callbacks.onStateChange(next);
    }
}

void RtcDataChannel::Impl::onMessage(RtcDataChannelMessage message)
{
    // Without a handler, messages are held in arrival order until setCallbacks() delivers them.
    if (!callbacks.onMessage) {
        pending.push_back(std::move(message));
        return;
    }
    auto guard = shared_from_this();
    callbacks.onMessage(message);
}

void RtcDataChannel::Impl::onSent(quint64 sentTotal)
{
    const quint64 before = buffered();
    // The sent total never goes backwards, so an older figure cannot raise the buffered amount
    // again.
    bytesSent = std::max(bytesSent, sentTotal);
    const quint64 after = buffered();
    // Fires only on crossing the threshold: with 1000, a drop from 1500 to 900 calls back with
    // 900, and a further drop to 400 does not.
    if (before > lowThreshold && after <= lowThreshold && callbacks.onBufferedAmountLow) {
        auto guard = shared_from_this();
        callbacks.onBufferedAmountLow(after);
    }
}

RtcDataChannel::RtcDataChannel(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

RtcDataChannel::~RtcDataChannel() = default;

void RtcDataChannel::setCallbacks(Callbacks callbacks)
{
    _impl->callbacks = std::move(callbacks);
    if (!_impl->callbacks.onMessage) {
        return;
    }
    auto guard = _impl;
    // Emptied before the first delivery, so a handler that calls setCallbacks() again does not
    // receive the same messages twice.
    auto held = std::exchange(_impl->pending, {});
    for (auto& message : held) {
        // A handler may clear the callbacks or cause a release, and calling an empty std::function
        // would throw.
        if (!guard->callbacks.onMessage) {
            break;
        }
        guard->callbacks.onMessage(message);
    }
}

QString RtcDataChannel::label() const
{
    return _impl->label;
}

RtcDataChannelInit RtcDataChannel::init() const
{
    RtcDataChannelInit init = _impl->init;
    // The stack may assign the id only after attach(), so a missing one is asked for again while
    // the channel is held.
    if (!init.id && _impl->channel && _impl->channel->id() >= 0) {
        init.id = _impl->channel->id();
    }
    return init;
}

int RtcDataChannel::id() const
{
    return init().id.value_or(-1);
}

RtcDataChannelState RtcDataChannel::state() const
{
    return _impl->state;
}

quint64 RtcDataChannel::bufferedAmount() const
{
    return _impl->buffered();
}

// Asks the stack directly, whereas bufferedAmount() depends on reports that may still be queued;
// gives 0 after release.
QCoro::Task<quint64> RtcDataChannel::currentBufferedAmount()
{
    auto impl = _impl;
    co_return impl->channel ? impl->channel->buffered_amount() : 0;
}

quint64 RtcDataChannel::bufferedAmountLowThreshold() const
{
    return _impl->lowThreshold;
}

void RtcDataChannel::setBufferedAmountLowThreshold(quint64 threshold)
{
    // Setting the threshold calls nothing back; the next sent report is the first to be compared
    // with it.
    _impl->lowThreshold = threshold;
}

void RtcDataChannel::sendText(const QString& text)
{
    // The size limits apply to the UTF-8 bytes, not to characters: "è" counts as 2.
    send(text.toUtf8(), false);
}

void RtcDataChannel::sendBinary(const QByteArray& data)
{
    send(data, true);
}

void RtcDataChannel::send(const QByteArray& data, bool binary)
{
    if (!_impl->channel || _impl->state != RtcDataChannelState::open) {
        throw StateError(QStringLiteral("data channel ") + _impl->label + QStringLiteral(" is not open"));
    }
    if (data.size() > maxMessageSize) {
        throw StateError(QStringLiteral("data channel message of %1 bytes exceeds %2 bytes")
                             .arg(data.size())
                             .arg(maxMessageSize));
    }
    // Filling the queue exactly is allowed: with 16777000 bytes waiting, 216 more pass and 217
    // throw.
    if (_impl->buffered() + quint64(data.size()) > kMaxQueuedBytes) {
        throw StateError(QStringLiteral("data channel ") + _impl->label + QStringLiteral(" send buffer is full"));
    }
    const webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data.constData(), size_t(data.size())), binary);
    if (!_impl->channel->Send(buffer)) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("data channel ") + _impl->label +
                                                          QStringLiteral(" refused the message"));
    }
    // Counted only once the stack has accepted the message, so a refused one does not inflate the
    // buffered amount.
    _impl->bytesQueued += quint64(data.size());
}

// Only asks for the closure: the state changes, and onStateChange runs, when the stack reports it.
// After release this does nothing.
void RtcDataChannel::close()
{
    if (_impl->channel) {
        _impl->channel->Close();
    }
}

}  // namespace zembra
