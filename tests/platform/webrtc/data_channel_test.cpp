/*
 * Tests data channels between two connected peers in one process. The offerer creates the channels
 * before connecting, the answerer receives its own ends, and messages then travel through
 * callbacks set on each end. Delivery is asynchronous, so the tests wait for a condition with
 * waitUntil() before they compare. The last test shuts the factory down beneath live channels.
 */
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::runTask;
using test::waitUntil;

// `label` is how the two ends are matched. In `init`, `maxRetransmits` limits repeated sending: 0
// means a lost message is dropped at once, and leaving it out means delivery is reliable.
struct ChannelCase {
    QString label;
    RtcDataChannelInit init;
};

// The session's channels, as the host creates them before its first offer.
const QList<ChannelCase> kSessionChannels = {
    {"frames", {.ordered = true, .maxRetransmits = 0, .protocol = "sctp"}},
    {"relay_frames", {.ordered = true, .maxRetransmits = 2, .protocol = "sctp"}},
    {"control", {.ordered = true, .protocol = "sctp"}},
    {"file_transfer", {.ordered = true, .protocol = "sctp"}},
    {"file_transfer_return", {.ordered = true, .protocol = "sctp"}},
};

// Every test gets its own connected pair with the full set of channels already open.
class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& channel : kSessionChannels) {
            local << peers.offerer.pc->createDataChannel(channel.label, channel.init);
        }
        peers.connect();
        // The channels must have arrived before their states can be checked: an empty list would
        // pass the loop below.
        ASSERT_TRUE(waitUntil([&] { return peers.answerer.remoteChannels.size() == kSessionChannels.size(); }));
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& channel : peers.answerer.remoteChannels) {
                if (channel->state() != RtcDataChannelState::open) {
                    return false;
                }
            }
            return local.back()->state() == RtcDataChannelState::open;
        }));
    }

    // Looks the channel up by label, so tests do not depend on the order in which the channels
    // arrive.
    std::shared_ptr<RtcDataChannel> remote(const QString& label) { return peers.answerer.remoteChannel(label); }

    test::WebrtcPeerPair peers;
    // Same order as kSessionChannels, so local[2] is "control", local[3] "file_transfer" and
    // local[4] "file_transfer_return". Declared after `peers`, so these references are dropped
    // before the pair is destroyed.
    QList<std::shared_ptr<RtcDataChannel>> local;
};

TEST_F(DataChannelTest, ChannelsArriveWithTheirOptions)
{
    for (const auto& expected : kSessionChannels) {
        SCOPED_TRACE(expected.label.toStdString());
        const auto channel = remote(expected.label);
        ASSERT_TRUE(channel);
        const auto init = channel->init();
        EXPECT_EQ(init.ordered, expected.init.ordered);
        EXPECT_EQ(init.maxRetransmits, expected.init.maxRetransmits);
        EXPECT_EQ(init.protocol, expected.init.protocol);
        // Not negotiated means that the answerer learned of the channel from the connection itself
        // and did not create it on its own.
        EXPECT_FALSE(init.negotiated);
        // A valid id shows that the connection has assigned a stream to the channel.
        EXPECT_GE(channel->id(), 0);
    }
}

TEST_F(DataChannelTest, TextBinaryAndLargeMessagesTravelBothWays)
{
    const auto sender = local[2];
    const auto receiver = remote("control");
    QList<RtcDataChannelMessage> atReceiver;
    QList<RtcDataChannelMessage> atSender;
    receiver->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { atReceiver << message; }});
    sender->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { atSender << message; }});

    QByteArray large(16 * 1024, Qt::Uninitialized);
    for (int index = 0; index < large.size(); ++index) {
        // The cast keeps the low 8 bits. As 7 is odd, each run of 256 bytes holds every value
        // once, so lost or shifted data shows up in the comparison.
        large[index] = char(index * 7);
    }
    // The explicit length is needed because the first byte is zero; without it the text would end
    // there and the array would be empty.
    const QByteArray binary("\x00\x01\xff\x80", 4);
    sender->sendText(QStringLiteral("{\"type\":\"Ciao\",\"città\":true}"));
    sender->sendBinary(binary);
    sender->sendBinary(large);
    receiver->sendText(QStringLiteral("risposta"));
    receiver->sendBinary(large);

    // The channel is ordered and reliable, so once the counts match, each message sits at the
    // index at which it was sent.
    ASSERT_TRUE(waitUntil([&] { return atReceiver.size() == 3 && atSender.size() == 2; }));
    EXPECT_FALSE(atReceiver[0].binary);
    EXPECT_EQ(atReceiver[0].text(), QStringLiteral("{\"type\":\"Ciao\",\"città\":true}"));
    EXPECT_TRUE(atReceiver[1].binary);
    EXPECT_EQ(atReceiver[1].data, binary);
    EXPECT_EQ(atReceiver[2].data, large);
    EXPECT_EQ(atSender[0].text(), QStringLiteral("risposta"));
    EXPECT_EQ(atSender[1].data, large);
}

TEST_F(DataChannelTest, MessagesBeforeTheHandlerAreKept)
{
    local[3]->sendText(QStringLiteral("primo"));
    local[3]->sendText(QStringLiteral("secondo"));
    // Gives both messages time to arrive while no handler is set.
    test::spin(300ms);
    QStringList seen;
    remote("file_transfer")->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { seen << message.text(); }});
    // There is no wait before this check: setCallbacks() has to hand over the kept messages, in
    // order, before it returns.
    EXPECT_EQ(seen, (QStringList{"primo", "secondo"}));
}

TEST_F(DataChannelTest, OversizedMessageIsRefusedAndTheChannelStaysOpen)
{
    const auto channel = local[2];
    // One byte over the limit is refused in the call itself, before anything is sent.
    EXPECT_THROW(channel->sendBinary(QByteArray(RtcDataChannel::maxMessageSize + 1, 'x')), StateError);
    EXPECT_EQ(channel->state(), RtcDataChannelState::open);
    QByteArray received;
    remote("control")->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { received = message.data; }});
    // A message of exactly the maximum size must still get through, which also shows that the
    // channel works after the refusal.
    channel->sendBinary(QByteArray(RtcDataChannel::maxMessageSize, 'y'));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.size(), RtcDataChannel::maxMessageSize);
    EXPECT_EQ(channel->state(), RtcDataChannelState::open);
}

TEST_F(DataChannelTest, BackPressureThroughTheBufferedAmount)
{
    const auto channel = local[3];
    const auto receiver = remote("file_transfer");
    qint64 receivedBytes = 0;
    receiver->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { receivedBytes += message.data.size(); }});
    constexpr quint64 kHigh = 1024 * 1024;
    constexpr quint64 kLow = 256 * 1024;
    // The event fires when the buffer drains to this level. It lies well below kHigh, so sending
    // resumes with room for many chunks and does not stop again after one.
    channel->setBufferedAmountLowThreshold(kLow);
    int lowEvents = 0;
    quint64 peak = 0;
    channel->setCallbacks({.onBufferedAmountLow = [&](quint64 amount) {
        EXPECT_LE(amount, kLow);
        ++lowEvents;
    }});
    const QByteArray chunk(64 * 1024, 'z');
    constexpr qint64 kTotal = 8 * 1024 * 1024;
    qint64 sent = 0;
    while (sent < kTotal) {
        if (channel->bufferedAmount() > kHigh) {
            // Remembers the count so that an event from an earlier round does not end the wait.
            // `continue` then checks the level again before sending.
            const int before = lowEvents;
            ASSERT_TRUE(waitUntil([&] { return lowEvents > before; }, 10s));
            continue;
        }
        channel->sendBinary(chunk);
        sent += chunk.size();
        peak = std::max(peak, channel->bufferedAmount());
    }
    EXPECT_GT(peak, kLow);
    // The level is tested before each send, so the worst case is exactly 1 MiB plus one 64 KiB
    // chunk: 1,114,112 bytes.
    EXPECT_LE(peak, kHigh + chunk.size());
    EXPECT_GT(lowEvents, 0);
    // All 8 MiB, sent as 128 chunks, must arrive: back pressure delays data but loses none.
    ASSERT_TRUE(waitUntil([&] { return receivedBytes == kTotal; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return channel->bufferedAmount() == 0; }));
    EXPECT_EQ(runTask(channel->currentBufferedAmount()), 0u);
}

TEST_F(DataChannelTest, SendOnAClosedChannelThrows)
{
    const auto channel = local[4];
    const auto other = remote("file_transfer_return");
    channel->close();
    // Closing one end has to close the other as well. Both are awaited, because the closing takes
    // a round trip between the peers.
    ASSERT_TRUE(waitUntil([&] { return other->state() == RtcDataChannelState::closed; }));
    ASSERT_TRUE(waitUntil([&] { return channel->state() == RtcDataChannelState::closed; }));
    EXPECT_THROW(channel->sendText(QStringLiteral("tardi")), StateError);
    EXPECT_THROW(other->sendText(QStringLiteral("tardi")), StateError);
}

TEST(DataChannelTeardown, ShutdownWithOpenChannelsAndTrafficDoesNotCrash)
{
    auto peers = std::make_unique<test::WebrtcPeerPair>();
    auto channel = peers->offerer.pc->createDataChannel("control", {.protocol = "sctp"});
    peers->connect();
    ASSERT_TRUE(waitUntil([&] { return channel->state() == RtcDataChannelState::open; }));
    // Queues 800 KiB without waiting, so the shutdown is likely to find data still on its way.
    for (int index = 0; index < 50; ++index) {
        channel->sendBinary(QByteArray(16 * 1024, 'q'));
    }
    RtcFactory::shutdown();
    // Checked without a wait: when shutdown() returns, the channel must already report closed, and
    // using it must throw instead of reaching freed objects.
    EXPECT_EQ(channel->state(), RtcDataChannelState::closed);
    EXPECT_THROW(channel->sendText(QStringLiteral("dopo")), StateError);
    EXPECT_TRUE(peers->offerer.pc->disposed());
    // Lets callbacks that were queued before the shutdown run while the peers still exist.
    test::spin(200ms);
    // Destroying the pair after the shutdown must work too, even though `channel` still holds a
    // reference.
    peers.reset();
}

}  // namespace
}  // namespace zembra
