#pragma once

#include "platform/webrtc/rtc_peer_connection.h"
#include "platform/webrtc/rtc_types.h"

#include <QByteArray>
#include <memory>
#include <optional>

namespace zembra {

// The process's one WebRTC stack: its network, worker and signalling threads and its codecs.
// Created on first use from the Qt main thread; torn down by shutdown() or when the application ends.
class RtcFactory {
public:
    static RtcFactory& instance();
    // Disposes every live peer connection and capture, then the stack and its threads. Idempotent.
    static void shutdown();

    std::unique_ptr<RtcPeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                            RtcPeerConnection::Callbacks callbacks = {});
    // Gathers candidates on the loopback interface only, IPv4 only, from now on (tests and
    // benchmarks, whose packets must stay on 127.0.0.1). Off by default.
    static void setLoopbackOnly(bool loopbackOnly);
    // Hands back to the system the memory that is free but still held by the allocator: a session's
    // pictures are decoded and scaled off the main thread, and glibc keeps what they freed in those
    // threads' arenas (≈ 25 MB after a 1080p session) for reuse that an ended session never makes.
    static void returnFreedMemory();
    static bool loopbackOnly();
    // What the certificate of a TURN server reached over TLS is checked against from now on: PEM
    // authorities, or none for the system's store (the default); empty trusts none.
    static void setTlsAuthorities(std::optional<QByteArray> authorities);
    static std::optional<QByteArray> tlsAuthorities();

    // What the process's screen encoders took and put out so far.
    static RtcEncoderCounts encoderCounts();

    // What a sender of this kind can encode, in the stack's order.
    QList<RtcCodecCapability> senderCapabilities(RtcMediaKind kind) const;

    struct Impl;
    Impl& impl() const { return *_impl; }
    ~RtcFactory();

private:
    RtcFactory();
    std::unique_ptr<Impl> _impl;
};

}  // namespace zembra
