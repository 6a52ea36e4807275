/*
 * Wraps each UDP socket the basic factory makes in a socket that forwards calls inward and events
 * outward, and drops the sent-packet reports that isCounted() rejects. Packets themselves are
 * never held back: only the report after the send is filtered. The wrapper owns the inner socket,
 * and the caller of CreateUdpSocket() owns the wrapper.
 */
#include "platform/webrtc/rtc_packet_socket_factory.h"

#include <rtc_base/async_packet_socket.h>

#include <memory>

namespace zembra {

namespace {

// One socket of the stack's, passing on all it reports but the sent packets nobody counts.
class CountedSendsSocket : public rtc::AsyncPacketSocket {
public:
    // Takes ownership of `socket`, which must not be null. Every event has to be connected here,
    // as listeners subscribe to the wrapper and would miss one that isn't passed on.
    explicit CountedSendsSocket(rtc::AsyncPacketSocket* socket) : _socket(socket)
    {
        _socket->SignalReadPacket.connect(this, &CountedSendsSocket::onReadPacket);
        _socket->SignalSentPacket.connect(this, &CountedSendsSocket::onSentPacket);
        _socket->SignalReadyToSend.connect(this, &CountedSendsSocket::onReadyToSend);
        _socket->SignalAddressReady.connect(this, &CountedSendsSocket::onAddressReady);
        _socket->SignalConnect.connect(this, &CountedSendsSocket::onConnect);
        _socket->SubscribeClose(this, [this](rtc::AsyncPacketSocket*, int error) { NotifyClosed(error); });
    }

    // The close callback captures `this`, so it is removed while the inner socket still exists;
    // the member is destroyed only after this body.
    ~CountedSendsSocket() override { _socket->UnsubscribeClose(this); }

    rtc::SocketAddress GetLocalAddress() const override { return _socket->GetLocalAddress(); }
    rtc::SocketAddress GetRemoteAddress() const override { return _socket->GetRemoteAddress(); }
    int Send(const void* data, size_t size, const rtc::PacketOptions& options) override
    {
        return _socket->Send(data, size, options);
    }
    int SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
               const rtc::PacketOptions& options) override
    {
        return _socket->SendTo(data, size, address, options);
    }
    int Close() override { return _socket->Close(); }
    State GetState() const override { return _socket->GetState(); }
    int GetOption(rtc::Socket::Option option, int* value) override { return _socket->GetOption(option, value); }
    int SetOption(rtc::Socket::Option option, int value) override { return _socket->SetOption(option, value); }
    int GetError() const override { return _socket->GetError(); }
    void SetError(int error) override { _socket->SetError(error); }

private:
    void onReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& from,
                      const int64_t& timeUs)
    {
        // Events go out with the wrapper as their socket, because it is the only one the listeners
        // know.
        SignalReadPacket(this, data, size, from, timeUs);
    }
    void onSentPacket(rtc::AsyncPacketSocket*, const rtc::SentPacket& packet)
    {
        if (RtcPacketSocketFactory::isCounted(packet)) {
            SignalSentPacket(this, packet);
        }
    }
    void onReadyToSend(rtc::AsyncPacketSocket*) { SignalReadyToSend(this); }
    void onAddressReady(rtc::AsyncPacketSocket*, const rtc::SocketAddress& address) { SignalAddressReady(this, address); }
    void onConnect(rtc::AsyncPacketSocket*) { SignalConnect(this); }

    std::unique_ptr<rtc::AsyncPacketSocket> _socket;
};

}  // namespace

rtc::AsyncPacketSocket* RtcPacketSocketFactory::CreateUdpSocket(const rtc::SocketAddress& localAddress, uint16_t minPort,
                                                                uint16_t maxPort)
{
    // The base gives null when it can't open a socket, for instance with no free port in the
    // range; null is passed on unwrapped, since the wrapper's constructor would dereference it.
    rtc::AsyncPacketSocket* socket = rtc::BasicPacketSocketFactory::CreateUdpSocket(localAddress, minPort, maxPort);
    return socket ? new CountedSendsSocket(socket) : nullptr;
}

// The video's packets carry a transport-wide sequence number or are marked for the estimate's
// feedback or allocation; SCTP in DTLS records and ICE's checks carry none of these.
bool RtcPacketSocketFactory::isCounted(const rtc::SentPacket& packet)
{
    // -1 means no sequence number was set. Id 7 counts by itself; id -1 counts only if one of the
    // flags is set, and with both false the report is dropped.
    return packet.packet_id != -1 || packet.info.included_in_feedback || packet.info.included_in_allocation;
}

}  // namespace zembra
