/*
 * Drives a native WebRTC peer connection from the Qt main thread. The library reports on its own
 * threads, so the observers copy what they are given and post it to the main thread, where the
 * cached states, callbacks and completers are used. Session description and ICE candidate
 * operations take their completer from pending(), so that release() can fail the ones still
 * awaited. The native connection holds a plain pointer to its observer, which therefore has to
 * exist before the connection and go after it.
 */
#include "platform/webrtc/rtc_peer_connection.h"

#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_certificate_verifier.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_relay_ice_controller.h"

#include <api/jsep.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <rtc_base/thread.h>

namespace zembra {

namespace {

constexpr auto kOperationFailed = "webrtc";

// An unknown name gives nullopt, which nativeDescription() turns into an exception.
std::optional<webrtc::SdpType> sdpType(const QString& type)
{
    const auto native = webrtc::SdpTypeFromString(rtcString(type));
    return native ? std::optional(*native) : std::nullopt;
}

// Copies the description into plain strings, so the result can cross threads and outlive the
// native object.
RtcSessionDescription describe(const webrtc::SessionDescriptionInterface& description)
{
    std::string sdp;
    description.ToString(&sdp);
    return {.type = rtcText(webrtc::SdpTypeToString(description.GetType())), .sdp = rtcText(sdp)};
}

// Parses before the native connection is involved: an unknown type or malformed SDP throws here
// and leaves the connection's state as it was.
std::unique_ptr<webrtc::SessionDescriptionInterface> nativeDescription(const RtcSessionDescription& description)
{
    const auto type = sdpType(description.type);
    if (!type) {
        throw PlatformError(kOperationFailed, QStringLiteral("unknown session description type: ") + description.type);
    }
    // A rollback carries no SDP, so whatever text came with it is ignored rather than parsed.
    if (*type == webrtc::SdpType::kRollback) {
        return webrtc::CreateSessionDescription(*type, std::string());
    }
    webrtc::SdpParseError error;
    auto native = webrtc::CreateSessionDescription(*type, rtcString(description.sdp), &error);
    if (!native) {
        throw PlatformError(kOperationFailed, QStringLiteral("invalid SDP: ") + rtcText(error.description));
    }
    return native;
}

// Turns a native error into an exception that can be carried to another thread. rtcThrow() never
// returns, so the catch block is the only way out, and the awaiter gets the same exception type
// that a synchronous call would throw.
std::exception_ptr operationError(const webrtc::RTCError& error, const QString& operation)
{
    try {
        rtcThrow(error, operation);
    } catch (...) {
        return std::current_exception();
    }
}

// Receives the result of one CreateOffer or CreateAnswer call. It is reference counted, so it
// lives until the library has reported, even if the caller has gone by then.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    CreateObserver(Completer<RtcSessionDescription> completer, QString operation)
        : _completer(std::move(completer)), _operation(std::move(operation)) {}

    void OnSuccess(webrtc::SessionDescriptionInterface* description) override
    {
        // The callee owns `description`, so it is copied first and then deleted; the posted job
        // runs later and may use only the copy.
        const RtcSessionDescription result = describe(*description);
        delete description;
        rtcPostToMain([completer = _completer, result]() mutable { completer.complete(result); });
    }

    void OnFailure(webrtc::RTCError error) override
    {
        rtcPostToMain([completer = _completer, failure = operationError(error, _operation)]() mutable {
            completer.fail(failure);
        });
    }

private:
    Completer<RtcSessionDescription> _completer;
    QString _operation;
};

// Serves both directions: the two completion methods differ only in name and end in finish().
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
public:
    SetObserver(Completer<void> completer, QString operation)
        : _completer(std::move(completer)), _operation(std::move(operation)) {}

    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { finish(std::move(error)); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { finish(std::move(error)); }

private:
    void finish(webrtc::RTCError error)
    {
        // A null pointer stands for success. The error is converted before posting, so the job
        // carries no native type.
        std::exception_ptr failure = error.ok() ? nullptr : operationError(error, _operation);
        rtcPostToMain([completer = _completer, failure]() mutable {
            if (failure) {
                completer.fail(failure);
            } else {
                completer.complete();
            }
        });
    }

    Completer<void> _completer;
    QString _operation;
};

}  // namespace

// The state behind one RtcPeerConnection, used on the main thread except for the relay flag.
// close() leaves it usable for queries, while release() ends it for good.
struct RtcPeerConnection::Impl : RtcReleasable, std::enable_shared_from_this<RtcPeerConnection::Impl> {
    class Observer;

    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    // The native connection refers to this by plain pointer, so it may be reset only after the
    // connection is closed.
    std::unique_ptr<Observer> observer;
    Callbacks callbacks;
    RtcConfiguration configuration;
    // Read by the ICE controller on the network thread.
    std::shared_ptr<std::atomic<bool>> relayOnly = std::make_shared<std::atomic<bool>>(false);
    // These four are the last states posted by the observer. They can trail the native connection
    // by the jobs still queued, and they keep their last value after dispose.
    RtcSignalingState signaling = RtcSignalingState::stable;
    RtcPeerConnectionState connection = RtcPeerConnectionState::newState;
    RtcIceConnectionState ice = RtcIceConnectionState::newState;
    RtcIceGatheringState gathering = RtcIceGatheringState::newState;
    // Weak, so that the list doesn't keep a channel alive; it is there only to reach the living
    // ones on close and release.
    std::vector<std::weak_ptr<RtcDataChannel::Impl>> channels;
    // Operations in flight: failed at dispose so no awaiter hangs.
    struct PendingOperation {
        std::function<bool()> done;
        std::function<void()> abort;
    };
    // One entry for each completer handed out by pending(); finished ones stay until the next
    // pending() call prunes them.
    std::vector<PendingOperation> abortPending;
    // Set only by our own close(), not when the connection reports itself closed.
    bool closed = false;
    bool disposed = false;

    // The gate for operations on the connection: it throws after dispose, but still returns the
    // connection after close(), where the stack itself decides what it refuses.
    webrtc::PeerConnectionInterface& native() const
    {
        if (disposed || !pc) {
            throw StateError(QStringLiteral("peer connection disposed"));
        }
        return *pc;
    }

    // Prunes dead entries on each addition, so the list doesn't grow with every channel ever
    // opened: with three listed and two of them gone, adding one leaves two.
    void track(const std::shared_ptr<RtcDataChannel::Impl>& channel)
    {
        std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
        channels.push_back(channel);
    }

    void closeChannels()
    {
        for (const auto& weak : channels) {
            if (auto channel = weak.lock()) {
                channel->forceClosed();
            }
        }
    }

    // Hands out a completer and keeps copies of it in two closures, one to ask whether it is
    // finished and one to fail it. The copies stand for the same operation, so the caller awaits
    // one while an observer or release() settles another.
    template <typename T>
    Completer<T> pending()
    {
        Completer<T> completer;
        std::erase_if(abortPending, [](const auto& operation) { return operation.done(); });
        abortPending.push_back({.done = [completer] { return completer.isCompleted(); },
                                .abort = [completer]() mutable {
                                    completer.fail(StateError(QStringLiteral("peer connection disposed")));
                                }});
        return completer;
    }

    // Covers an owner that never called dispose(). No weak reference can be locked by now, so
    // events still queued are dropped.
    ~Impl() override { release(); }
    void onConnection(RtcPeerConnectionState next);
    void release() override;
};

// Translates the library's events into jobs on the Impl. It holds its owner weakly, because the
// Impl owns it and a strong reference would keep both alive forever.
class RtcPeerConnection::Impl::Observer : public webrtc::PeerConnectionObserver {
public:
    explicit Observer(std::weak_ptr<Impl> owner) : _owner(std::move(owner)) {}

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override
    {
        post([next = rtcFromNative(state)](Impl& impl) {
            impl.signaling = next;
            if (impl.callbacks.onSignalingState) {
                impl.callbacks.onSignalingState(next);
            }
        });
    }

    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override
    {
        post([channel](Impl& impl) {
            auto wrapped = RtcDataChannel::Impl::attach(channel);
            // Listed before the callback runs, so a close() or dispose() made inside the callback
            // reaches this channel too.
            impl.track(wrapped);
            if (impl.callbacks.onDataChannel) {
                impl.callbacks.onDataChannel(std::make_shared<RtcDataChannel>(wrapped));
            }
        });
    }

    // Not passed on, so after a change such as addTrack() the owner has to start the next offer
    // itself.
    void OnRenegotiationNeeded() override {}

    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override
    {
        post([next = rtcFromNative(state)](Impl& impl) {
            impl.gathering = next;
            if (impl.callbacks.onIceGatheringState) {
                impl.callbacks.onIceGatheringState(next);
            }
        });
    }

    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override
    {
        // The candidate belongs to the library and is valid only during this call, so its text is
        // copied before posting.
        std::string line;
        candidate->ToString(&line);
        RtcIceCandidate copy{.candidate = rtcText(line),
                             .sdpMid = rtcText(candidate->sdp_mid()),
                             .sdpMLineIndex = candidate->sdp_mline_index()};
        post([copy](Impl& impl) {
            if (impl.callbacks.onIceCandidate) {
                impl.callbacks.onIceCandidate(copy);
            }
        });
    }

    void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override
    {
        post([next = rtcFromNative(state)](Impl& impl) {
            impl.ice = next;
            if (impl.callbacks.onIceConnectionState) {
                impl.callbacks.onIceConnectionState(next);
            }
        });
    }

    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override
    {
        post([next = rtcFromNative(state)](Impl& impl) { impl.onConnection(next); });
    }

    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override
    {
        // Read here, so the job works with the ids as they were when the track arrived.
        std::vector<std::string> streamIds = transceiver->receiver()->stream_ids();
        post([transceiver, streamIds](Impl& impl) {
            RtcTrackEvent event;
            event.transceiver = rtcWrapTransceiver(transceiver, impl.pc);
            event.receiver = event.transceiver->receiver();
            event.track = event.receiver->track();
            // Each id gets a stream object of its own holding just this track: ids "a" and "b"
            // give two streams, and no ids give an empty list. Two tracks of one remote stream
            // arrive as two events with separate objects, so match them by id.
            for (const auto& id : streamIds) {
                event.streams << std::make_shared<RtcMediaStream>(rtcText(id), QList{event.track});
            }
            if (impl.callbacks.onTrack) {
                impl.callbacks.onTrack(event);
            }
        });
    }

private:
    void post(std::function<void(Impl&)> job)
    {
        // The locked pointer keeps the Impl alive while the job runs, even if a callback destroys
        // the RtcPeerConnection. Jobs that were queued before dispose and run after it do nothing.
        rtcPostToMain([owner = _owner, job = std::move(job)] {
            if (auto impl = owner.lock(); impl && !impl->disposed) {
                job(*impl);
            }
        });
    }

    std::weak_ptr<Impl> _owner;
};

// The new state is stored and the channels are closed before the callback, so a callback that
// reads connectionState() already sees `next`.
void RtcPeerConnection::Impl::onConnection(RtcPeerConnectionState next)
{
    connection = next;
    // The stack leaves channels "open" on a closed connection; nothing more can pass, so say so.
    // A failed one keeps them: an ICE restart brings the same transport, and its channels, back.
    if (next == RtcPeerConnectionState::closed) {
        closeChannels();
    }
    if (callbacks.onConnectionState) {
        callbacks.onConnectionState(next);
    }
}

// Runs once, whether it comes from dispose(), the destructor or the factory's shutdown. The order
// matters: channels let go of their native side first, then the connection closes, then its
// observer goes, and awaiters are woken last, when native() already throws.
void RtcPeerConnection::Impl::release()
{
    if (disposed) {
        return;
    }
    // Set first, so a nested call returns at once and queued observer jobs are dropped.
    disposed = true;
    callbacks = {};
    for (const auto& weak : channels) {
        if (auto channel = weak.lock()) {
            channel->release();
        }
    }
    channels.clear();
    if (pc) {
        pc->Close();
        pc = nullptr;
    }
    observer.reset();
    // The list is emptied before the loop, since failing a completer may run code that calls
    // pending() and would otherwise change the vector being walked.
    for (auto& operation : std::exchange(abortPending, {})) {
        operation.abort();
    }
}

// Builds the Impl first, because the native connection needs the observer's address at creation.
// If creation fails, the exception drops an Impl without a connection, and nothing has been
// registered for shutdown.
std::unique_ptr<RtcPeerConnection> RtcFactory::createPeerConnection(const RtcConfiguration& configuration,
                                                                    RtcPeerConnection::Callbacks callbacks)
{
    auto impl = std::make_shared<RtcPeerConnection::Impl>();
    impl->callbacks = std::move(callbacks);
    impl->configuration = configuration;
    impl->observer = std::make_unique<RtcPeerConnection::Impl::Observer>(impl);
    // Set before the ICE factory receives the flag, so gathering follows the relay policy from the
    // start.
    impl->relayOnly->store(configuration.iceTransportPolicy == RtcIceTransportPolicy::relay);
    webrtc::PeerConnectionDependencies dependencies(impl->observer.get());
    dependencies.ice_transport_factory = rtcRelayAwareIceTransportFactory(impl->relayOnly);
    // The authorities are read now; a later setTlsAuthorities() gives this connection no new ones.
    dependencies.tls_cert_verifier = std::make_unique<RtcCertificateVerifier>(RtcFactory::tlsAuthorities());
    auto created = rtcNativeFactory().CreatePeerConnectionOrError(rtcNativeConfiguration(configuration),
                                                                  std::move(dependencies));
    if (!created.ok()) {
        rtcThrow(created.error(), QStringLiteral("create peer connection"));
    }
    impl->pc = created.MoveValue();
    rtcRegister(RtcReleaseRank::connection, impl);
    return std::make_unique<RtcPeerConnection>(impl);
}

RtcPeerConnection::RtcPeerConnection(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

RtcPeerConnection::~RtcPeerConnection()
{
    dispose();
}

// Inside a coroutine the StateError of a disposed connection reaches the caller at co_await, not
// at the call. The observer settles the completer from a posted job, so the awaiting code goes on
// on the main thread.
QCoro::Task<RtcSessionDescription> RtcPeerConnection::createOffer(RtcOfferOptions options)
{
    auto completer = _impl->pending<RtcSessionDescription>();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions native;
    native.ice_restart = options.iceRestart;
    _impl->native().CreateOffer(
        rtc::make_ref_counted<CreateObserver>(completer, QStringLiteral("create offer")).get(), native);
    co_return co_await completer;
}

// Needs a remote offer to be set first; without one the stack reports a failure, which the awaiter
// gets as an exception.
QCoro::Task<RtcSessionDescription> RtcPeerConnection::createAnswer()
{
    auto completer = _impl->pending<RtcSessionDescription>();
    _impl->native().CreateAnswer(
        rtc::make_ref_counted<CreateObserver>(completer, QStringLiteral("create answer")).get(), {});
    co_return co_await completer;
}

// The description is taken by value because a coroutine's reference parameter could dangle once it
// suspends. The parsed object then passes to the connection, which owns it from there on.
QCoro::Task<void> RtcPeerConnection::setLocalDescription(RtcSessionDescription description)
{
    auto completer = _impl->pending<void>();
    auto native = nativeDescription(description);
    _impl->native().SetLocalDescription(std::move(native),
                                        rtc::make_ref_counted<SetObserver>(completer, QStringLiteral("set local description")));
    co_await completer;
}

QCoro::Task<void> RtcPeerConnection::setRemoteDescription(RtcSessionDescription description)
{
    auto completer = _impl->pending<void>();
    auto native = nativeDescription(description);
    _impl->native().SetRemoteDescription(
        std::move(native), rtc::make_ref_counted<SetObserver>(completer, QStringLiteral("set remote description")));
    co_await completer;
}

// Empty until a description has been set, and throws once disposed. It blocks the main thread
// until the signalling thread has answered, and only copied strings come back.
std::optional<RtcSessionDescription> RtcPeerConnection::localDescription() const
{
    auto& pc = _impl->native();
    // The description object belongs to the signalling thread; read it there.
    return pc.signaling_thread()->BlockingCall([&]() -> std::optional<RtcSessionDescription> {
        const auto* description = pc.local_description();
        return description ? std::optional(describe(*description)) : std::nullopt;
    });
}

// Read on the signalling thread for the same reason as the local one.
std::optional<RtcSessionDescription> RtcPeerConnection::remoteDescription() const
{
    auto& pc = _impl->native();
    return pc.signaling_thread()->BlockingCall([&]() -> std::optional<RtcSessionDescription> {
        const auto* description = pc.remote_description();
        return description ? std::optional(describe(*description)) : std::nullopt;
    });
}

// Asks the native connection instead of the cache, so it is right even while a state event is
// still queued. Both a closed and a disposed connection give nullopt, and neither throws.
std::optional<RtcSignalingState> RtcPeerConnection::signalingState() const
{
    if (_impl->disposed || !_impl->pc) {
        return std::nullopt;
    }
    const auto state = rtcFromNative(_impl->pc->signaling_state());
    return state == RtcSignalingState::closed ? std::nullopt : std::optional(state);
}

RtcSignalingState RtcPeerConnection::cachedSignalingState() const
{
    return _impl->signaling;
}

RtcPeerConnectionState RtcPeerConnection::connectionState() const
{
    return _impl->connection;
}

RtcIceConnectionState RtcPeerConnection::iceConnectionState() const
{
    return _impl->ice;
}

RtcIceGatheringState RtcPeerConnection::iceGatheringState() const
{
    return _impl->gathering;
}

// Checks for dispose before looking at the candidate, so even the end mark throws on a disposed
// connection.
QCoro::Task<void> RtcPeerConnection::addIceCandidate(RtcIceCandidate candidate)
{
    auto& pc = _impl->native();
    if (candidate.candidate.isEmpty()) {
        // The end-of-candidates mark: nothing to add.
        co_return;
    }
    webrtc::SdpParseError error;
    // A missing mid becomes an empty string and a missing index becomes -1: mid "0" without an
    // index is passed as "0" and -1, and the media section is then found by its mid.
    std::unique_ptr<webrtc::IceCandidateInterface> native(webrtc::CreateIceCandidate(
        rtcString(candidate.sdpMid.value_or(QString())), candidate.sdpMLineIndex.value_or(-1),
        rtcString(candidate.candidate), &error));
    if (!native) {
        throw PlatformError(kOperationFailed, QStringLiteral("invalid ICE candidate: ") + rtcText(error.description));
    }
    // Taken only after parsing, so a malformed candidate leaves no unfinished entry in the pending
    // list. Parsing isn't acceptance: the stack still refuses a candidate that comes before the
    // remote description.
    auto completer = _impl->pending<void>();
    // Called by the library away from the main thread, hence the conversion and the post, as in
    // SetObserver.
    pc.AddIceCandidate(std::move(native), [completer](webrtc::RTCError result) {
        std::exception_ptr failure = result.ok() ? nullptr : operationError(result, QStringLiteral("add ICE candidate"));
        rtcPostToMain([completer, failure]() mutable {
            if (failure) {
                completer.fail(failure);
            } else {
                completer.complete();
            }
        });
    });
    co_await completer;
}

// Only marks the connection: new ICE credentials appear in the next offer, which the owner must
// create and exchange.
void RtcPeerConnection::restartIce()
{
    _impl->native().RestartIce();
}

// The stored configuration and the relay flag change only once the stack has accepted the new one,
// so after a refusal both still describe the configuration in force.
void RtcPeerConnection::setConfiguration(const RtcConfiguration& configuration)
{
    auto& pc = _impl->native();
    const auto result = pc.SetConfiguration(rtcNativeConfiguration(configuration));
    if (!result.ok()) {
        rtcThrow(result, QStringLiteral("set configuration"));
    }
    _impl->configuration = configuration;
    _impl->relayOnly->store(configuration.iceTransportPolicy == RtcIceTransportPolicy::relay);
}

RtcConfiguration RtcPeerConnection::configuration() const
{
    return _impl->configuration;
}

QCoro::Task<QList<RtcStatsReport>> RtcPeerConnection::getStats()
{
    // The callback holds its own reference, so the native object outlives a dispose() made while
    // the statistics are being collected.
    auto pc = rtc::scoped_refptr<webrtc::PeerConnectionInterface>(&_impl->native());
    // Named first: GCC 12 co_await temporaries.
    auto collecting = rtcCollectStats([pc](auto callback) { pc->GetStats(callback.get()); });
    co_return co_await std::move(collecting);
}

// Options that are absent keep the library's defaults, and without an id the stack picks one. The
// standard allows a limit on retransmits or on packet lifetime, but not both. The channel is
// tracked so that close() and dispose() reach it.
std::shared_ptr<RtcDataChannel> RtcPeerConnection::createDataChannel(const QString& label, const RtcDataChannelInit& init)
{
    auto& pc = _impl->native();
    webrtc::DataChannelInit native;
    native.ordered = init.ordered;
    if (init.maxRetransmits) {
        native.maxRetransmits = *init.maxRetransmits;
    }
    if (init.maxPacketLifeTime) {
        native.maxRetransmitTime = *init.maxPacketLifeTime;
    }
    native.protocol = rtcString(init.protocol);
    native.negotiated = init.negotiated;
    if (init.id) {
        native.id = *init.id;
    }
    auto created = pc.CreateDataChannelOrError(rtcString(label), &native);
    if (!created.ok()) {
        rtcThrow(created.error(), QStringLiteral("create data channel"));
    }
    auto wrapped = RtcDataChannel::Impl::attach(created.MoveValue());
    _impl->track(wrapped);
    return std::make_shared<RtcDataChannel>(wrapped);
}

std::shared_ptr<RtcRtpSender> RtcPeerConnection::addTrack(std::shared_ptr<RtcMediaStreamTrack> track,
                                                          const QStringList& streamIds)
{
    auto& pc = _impl->native();
    // The wrapper can exist without a native track, so both are checked before either is used.
    if (!track || !track->impl().track) {
        throw StateError(QStringLiteral("no track to add"));
    }
    std::vector<std::string> ids;
    for (const auto& id : streamIds) {
        ids.push_back(rtcString(id));
    }
    auto added = pc.AddTrack(track->impl().track, ids);
    if (!added.ok()) {
        rtcThrow(added.error(), QStringLiteral("add track"));
    }
    auto sender = rtcWrapSender(added.MoveValue(), _impl->pc);
    // The sender shares ownership of the track wrapper, which thus lives at least as long as the
    // sender needs it.
    sender->impl().track = std::move(track);
    return sender;
}

void RtcPeerConnection::removeTrack(const std::shared_ptr<RtcRtpSender>& sender)
{
    auto& pc = _impl->native();
    if (!sender || !sender->impl().sender) {
        throw StateError(QStringLiteral("no sender to remove"));
    }
    const auto result = pc.RemoveTrackOrError(sender->impl().sender);
    if (!result.ok()) {
        rtcThrow(result, QStringLiteral("remove track"));
    }
    // Cleared only after the stack agreed, so a failed removal leaves the sender with its track.
    sender->impl().track = nullptr;
}

// Asks the stack on each call and returns a snapshot: a sender added later doesn't appear in a
// list already returned.
QList<std::shared_ptr<RtcRtpSender>> RtcPeerConnection::senders() const
{
    QList<std::shared_ptr<RtcRtpSender>> result;
    for (auto& sender : _impl->native().GetSenders()) {
        result << rtcWrapSender(sender, _impl->pc);
    }
    return result;
}

QList<std::shared_ptr<RtcRtpReceiver>> RtcPeerConnection::receivers() const
{
    QList<std::shared_ptr<RtcRtpReceiver>> result;
    for (auto& receiver : _impl->native().GetReceivers()) {
        result << rtcWrapReceiver(receiver, _impl->pc);
    }
    return result;
}

QList<std::shared_ptr<RtcRtpTransceiver>> RtcPeerConnection::transceivers() const
{
    QList<std::shared_ptr<RtcRtpTransceiver>> result;
    for (auto& transceiver : _impl->native().GetTransceivers()) {
        result << rtcWrapTransceiver(transceiver, _impl->pc);
    }
    return result;
}

// Ends the traffic but keeps the Impl, its callbacks and the native object, so the states can
// still be read. It doesn't fail operations in flight; only dispose() does that. A second call, or
// one after dispose(), returns early, which also keeps the null connection from being used.
void RtcPeerConnection::close()
{
    if (_impl->disposed || _impl->closed) {
        return;
    }
    _impl->closed = true;
    _impl->closeChannels();
    _impl->pc->Close();
}

// May be repeated, since release() returns at once when it has already run.
void RtcPeerConnection::dispose()
{
    _impl->release();
}

bool RtcPeerConnection::disposed() const
{
    return _impl->disposed;
}

}  // namespace zembra
