// Throughput of one reliable, ordered data channel, with the back-pressure the file transfer uses
// (pause above 1 MiB queued, resume at 256 KiB): between two peers of this process, and between this
// process and a second one (this program started with --answerer, signalled over its stdin/stdout).

#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

using namespace zembra;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kTotal = 64 * 1024 * 1024;
constexpr quint64 kHighWater = 1024 * 1024;
constexpr quint64 kLowWater = 256 * 1024;
const QString kAnswererFlag = QStringLiteral("--answerer");

// Sleeps in the event loop until `condition` holds: a spinning wait would take the CPU the network
// thread needs and measure the machine's scheduler rather than the channel.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop now and then so the limit is seen without any event arriving.
    QTimer tick;
    tick.start(50);
    while (!condition()) {
        if (clock.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double mibPerSecond(qint64 milliseconds)
{
    return (kTotal / (1024.0 * 1024.0)) / (milliseconds / 1000.0);
}

// Sends kTotal bytes in `messageSize` messages, pausing while too much is queued.
void sendAll(RtcDataChannel& channel, qsizetype messageSize)
{
    bool low = true;
    channel.setBufferedAmountLowThreshold(kLowWater);
    channel.setCallbacks({.onBufferedAmountLow = [&](quint64) { low = true; }});
    const QByteArray chunk(messageSize, 'b');
    qint64 sent = 0;
    while (sent < kTotal) {
        if (channel.bufferedAmount() > kHighWater) {
            low = false;
            waitFor([&] { return low; }, 30s);
            continue;
        }
        channel.sendBinary(chunk);
        sent += chunk.size();
    }
    channel.setCallbacks({});
}

double inProcess(qsizetype messageSize)
{
    test::WebrtcPeerPair peers;
    auto channel = peers.offerer.pc->createDataChannel("file_transfer", {.protocol = "sctp"});
    peers.connect();
    waitFor([&] { return channel->state() == RtcDataChannelState::open && !peers.answerer.remoteChannels.isEmpty(); });
    qint64 received = 0;
    peers.answerer.remoteChannels.first()->setCallbacks(
        {.onMessage = [&](const RtcDataChannelMessage& message) { received += message.data.size(); }});
    QElapsedTimer clock;
    clock.start();
    sendAll(*channel, messageSize);
    waitFor([&] { return received >= kTotal; }, 120s);
    return received >= kTotal ? mibPerSecond(clock.elapsed()) : 0;
}

// The full description once gathering is complete, so one line each way is the whole signalling.
RtcSessionDescription gathered(RtcPeerConnection& pc, bool& complete, RtcSessionDescription description)
{
    test::runTask(pc.setLocalDescription(description));
    waitFor([&] { return complete; }, 10s);
    return pc.localDescription().value_or(description);
}

QByteArray line(const RtcSessionDescription& description)
{
    return description.type.toUtf8() + ' ' + description.sdp.toUtf8().toBase64() + '\n';
}

RtcSessionDescription parse(const QByteArray& text)
{
    const auto parts = text.trimmed().split(' ');
    if (parts.size() != 2) {
        return {};
    }
    return {.type = QString::fromUtf8(parts[0]), .sdp = QString::fromUtf8(QByteArray::fromBase64(parts[1]))};
}

// The second process: answers the offer on stdin, counts what arrives, says "done" on stdout.
int answerer()
{
    bool complete = false;
    std::shared_ptr<RtcDataChannel> channel;
    qint64 received = 0;
    auto pc = RtcFactory::instance().createPeerConnection(
        {}, {.onIceGatheringState = [&](RtcIceGatheringState state) { complete = state == RtcIceGatheringState::complete; },
             .onDataChannel = [&](std::shared_ptr<RtcDataChannel> remote) { channel = std::move(remote); }});
    std::string offer;
    if (!std::getline(std::cin, offer)) {
        return 1;
    }
    test::runTask(pc->setRemoteDescription(parse(QByteArray::fromStdString(offer))));
    const auto answer = gathered(*pc, complete, test::runTask(pc->createAnswer()));
    std::fputs(line(answer).constData(), stdout);
    std::fflush(stdout);
    if (!waitFor([&] { return channel != nullptr; }, 20s)) {
        return 1;
    }
    channel->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { received += message.data.size(); }});
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const bool all = waitFor([&] { return received >= kTotal; }, 120s);
    std::fputs(all ? "done\n" : "short\n", stdout);
    std::fflush(stdout);
    // The sender closes; stay until it does so the last acknowledgements get out.
    waitFor([&] { return channel->state() == RtcDataChannelState::closed; }, 5s);
    pc->dispose();
    RtcFactory::shutdown();
    return all ? 0 : 1;
}

double acrossProcesses(qsizetype messageSize)
{
    QProcess peer;
    peer.setStandardErrorFile(QProcess::nullDevice());
    peer.start(QCoreApplication::applicationFilePath(), {kAnswererFlag});
    if (!peer.waitForStarted(10'000)) {
        return 0;
    }
    auto readLine = [&](std::chrono::milliseconds limit) {
        waitFor([&] { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, limit);
        return peer.readLine().trimmed();
    };
    bool complete = false;
    auto pc = RtcFactory::instance().createPeerConnection(
        {}, {.onIceGatheringState = [&](RtcIceGatheringState state) { complete = state == RtcIceGatheringState::complete; }});
    auto channel = pc->createDataChannel("file_transfer", {.protocol = "sctp"});
    peer.write(line(gathered(*pc, complete, test::runTask(pc->createOffer()))));
    test::runTask(pc->setRemoteDescription(parse(readLine(20s))));
    double result = 0;
    if (waitFor([&] { return channel->state() == RtcDataChannelState::open; }, 20s) && readLine(20s) == "ready") {
        QElapsedTimer clock;
        clock.start();
        sendAll(*channel, messageSize);
        if (readLine(120s) == "done") {
            result = mibPerSecond(clock.elapsed());
        }
    }
    channel->close();
    peer.waitForFinished(10'000);
    pc->dispose();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (QCoreApplication::arguments().contains(kAnswererFlag)) {
        return answerer();
    }
    for (const qsizetype size : {16 * 1024, 64 * 1024}) {
        std::printf("webrtc_datachannel_%lldk_64mib: %.1f MiB/s\n", static_cast<long long>(size / 1024), inProcess(size));
        std::fflush(stdout);
    }
    for (const qsizetype size : {16 * 1024, 64 * 1024}) {
        std::printf("webrtc_datachannel_two_processes_%lldk_64mib: %.1f MiB/s\n", static_cast<long long>(size / 1024),
                    acrossProcesses(size));
        std::fflush(stdout);
    }
    RtcFactory::shutdown();
    return 0;
}
