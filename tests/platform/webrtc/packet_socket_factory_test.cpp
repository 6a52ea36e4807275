/*
 * Sends six datagrams from a factory-made UDP socket to itself and checks which of them come back
 * as sent-packet reports, and that all of them arrive. Each row of the case table becomes the
 * packet options of one SendTo, while a listener on the socket's two signals collects packet ids
 * and sizes. The listener has to be connected before the first send. Reports are counted straight
 * after each send, but arrivals need the thread's message loop to run.
 */
#include "platform/webrtc/rtc_packet_socket_factory.h"

#include <rtc_base/async_packet_socket.h>
#include <rtc_base/physical_socket_server.h>
#include <rtc_base/thread.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zembra {
namespace {

// What the transports' sockets hand on from the socket they wrap.
class SocketReports : public sigslot::has_slots<> {
public:
    explicit SocketReports(rtc::AsyncPacketSocket& socket) : _socket(socket)
    {
        socket.SignalSentPacket.connect(this, &SocketReports::onSent);
        socket.SignalReadPacket.connect(this, &SocketReports::onRead);
    }

    std::vector<int64_t> sentIds;
    std::vector<size_t> readSizes;
    bool fromWrapper = true;

private:
    void onSent(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& packet)
    {
        // Latches to false at the first signal that names a socket other than the one the caller
        // holds, such as an inner socket passed on unchanged.
        fromWrapper = fromWrapper && socket == &_socket;
        sentIds.push_back(packet.packet_id);
    }
    void onRead(rtc::AsyncPacketSocket* socket, const char*, size_t size, const rtc::SocketAddress&, const int64_t&)
    {
        fromWrapper = fromWrapper && socket == &_socket;
        readSizes.push_back(size);
    }

    rtc::AsyncPacketSocket& _socket;
};

struct SentCase {
    const char* what;
    int64_t packetId;
    bool includedInFeedback;
    bool includedInAllocation;
    rtc::PacketType type;
    bool reported;
};

// The reported rows have a sequence number or at least one flag; rows two and three set one flag
// each to test them apart. The type does not decide, since kData appears on both sides.
const SentCase kSentCases[] = {
    {"RTP with a transport-wide sequence number", 17, true, true, rtc::PacketType::kData, true},
    {"RTP the estimate allocates, without a sequence number", -1, false, true, rtc::PacketType::kData, true},
    {"a packet marked for feedback only", -1, true, false, rtc::PacketType::kData, true},
    {"SCTP in a DTLS record", -1, false, false, rtc::PacketType::kData, false},
    {"an ICE connectivity check", -1, false, false, rtc::PacketType::kIceConnectivityCheck, false},
    {"a packet of unknown kind", -1, false, false, rtc::PacketType::kUnknown, false},
};

TEST(PacketSocketFactoryTest, ReportsOnlyTheSentPacketsTheBandwidthEstimateCounts)
{
    rtc::PhysicalSocketServer sockets;
    rtc::AutoSocketServerThread thread(&sockets);
    RtcPacketSocketFactory factory(&sockets);
    // Port 0 lets the system choose, and GetLocalAddress() then gives the real port to send to.
    const std::unique_ptr<rtc::AsyncPacketSocket> socket(
        factory.CreateUdpSocket(rtc::SocketAddress("127.0.0.1", 0), 0, 0));
    ASSERT_TRUE(socket);
    SocketReports reports(*socket);

    std::vector<int64_t> expected;
    const char payload[100] = {};
    for (size_t index = 0; index < std::size(kSentCases); ++index) {
        const SentCase& sent = kSentCases[index];
        rtc::PacketOptions options;
        options.packet_id = sent.packetId;
        options.info_signaled_after_sent.included_in_feedback = sent.includedInFeedback;
        options.info_signaled_after_sent.included_in_allocation = sent.includedInAllocation;
        options.info_signaled_after_sent.packet_type = sent.type;
        const size_t before = reports.sentIds.size();
        // Each to the socket itself, told apart by its size when it arrives.
        ASSERT_EQ(socket->SendTo(payload, 10 + index, socket->GetLocalAddress(), options), int(10 + index)) << sent.what;
        if (sent.reported) {
            expected.push_back(sent.packetId);
        }
        EXPECT_EQ(reports.sentIds.size() - before, sent.reported ? 1u : 0u) << sent.what;
    }
    // Three rows are reported, so the ids end up as 17, -1, -1.
    EXPECT_EQ(reports.sentIds, expected);

    // Every datagram still arrives, whatever became of its report.
    for (int round = 0; round < 100 && reports.readSizes.size() < std::size(kSentCases); ++round) {
        // At most 100 rounds of 10 ms, so a lost datagram fails the test after about a second
        // instead of hanging it.
        thread.ProcessMessages(10);
    }
    ASSERT_EQ(reports.readSizes.size(), std::size(kSentCases));
    for (size_t index = 0; index < std::size(kSentCases); ++index) {
        EXPECT_EQ(reports.readSizes[index], 10 + index);
    }
    EXPECT_TRUE(reports.fromWrapper);
}

}  // namespace
}  // namespace zembra
