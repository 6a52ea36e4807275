#pragma once

#include <p2p/base/basic_packet_socket_factory.h>

namespace zembra {

// The transports' UDP sockets, which report a sent packet only when the bandwidth estimate uses
// the report. The stack hands every report on to the video's send controller on a thread of its
// own; a data channel's packets carry nothing it counts, and while a file goes they are tens of
// thousands of wake-ups a second on the network thread that also receives the file.
class RtcPacketSocketFactory : public rtc::BasicPacketSocketFactory {
public:
    using rtc::BasicPacketSocketFactory::BasicPacketSocketFactory;

    rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& localAddress, uint16_t minPort,
                                            uint16_t maxPort) override;

    // Whether the send controller does anything with this report.
    static bool isCounted(const rtc::SentPacket& packet);
};

}  // namespace zembra
