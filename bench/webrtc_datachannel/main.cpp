// Throughput of one reliable, ordered data channel between two peers of this process, with the
// back-pressure the file transfer uses (pause above 1 MiB queued, resume at 256 KiB).

#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace zembra;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kTotal = 64 * 1024 * 1024;
constexpr quint64 kHighWater = 1024 * 1024;
constexpr quint64 kLowWater = 256 * 1024;

double run(qsizetype messageSize)
{
    test::WebrtcPeerPair peers;
    auto channel = peers.offerer.pc->createDataChannel("file_transfer", {.protocol = "sctp"});
    peers.connect();
    test::waitUntil([&] { return channel->state() == RtcDataChannelState::open && !peers.answerer.remoteChannels.isEmpty(); });
    qint64 received = 0;
    peers.answerer.remoteChannels.first()->setCallbacks(
        {.onMessage = [&](const RtcDataChannelMessage& message) { received += message.data.size(); }});
    bool low = true;
    channel->setBufferedAmountLowThreshold(kLowWater);
    channel->setCallbacks({.onBufferedAmountLow = [&](quint64) { low = true; }});
    const QByteArray chunk(messageSize, 'b');
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    while (sent < kTotal) {
        if (channel->bufferedAmount() > kHighWater) {
            low = false;
            test::waitUntil([&] { return low; }, 30s);
            continue;
        }
        channel->sendBinary(chunk);
        sent += chunk.size();
    }
    test::waitUntil([&] { return received >= kTotal; }, 120s);
    const double seconds = clock.elapsed() / 1000.0;
    return received >= kTotal ? (kTotal / (1024.0 * 1024.0)) / seconds : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    for (const qsizetype size : {16 * 1024, 64 * 1024}) {
        std::printf("webrtc_datachannel_%lldk_64mib: %.1f MiB/s\n", static_cast<long long>(size / 1024), run(size));
        std::fflush(stdout);
    }
    RtcFactory::shutdown();
    return 0;
}
