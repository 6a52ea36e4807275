/*
 * Connects to a peer in a child process, kills that process and measures how long the connection
 * takes to notice. Signalling runs over the child's standard input and output as one JSON object
 * per line: the offer and local candidates go out, the answer and remote candidates come back.
 * Candidates that arrive before the answer has been applied are held and added afterwards. Once
 * the data channel is open the child is killed and a timer starts, against which the state
 * callback records the first disconnected and failed reports.
 */
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using Json = nlohmann::ordered_json;
using test::runTask;
using test::waitUntil;

// A peer in another process that is killed once connected: the connection must be reported
// disconnected and then failed within the tuned ICE times. Its channels stay for an ICE restart
// to bring back, until the connection is closed.
TEST(VanishedPeerTest, KilledPeerIsDisconnectedThenFailedWithinSeconds)
{
    // Declared before `pc`, whose candidate callback writes to it, so the process object is
    // destroyed after the connection.
    QProcess child;
    // Only standard error is passed through; standard output stays a pipe that carries signalling.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(ZEMBRA_BIN_DIR "/webrtc_peer_child"));
    ASSERT_TRUE(child.waitForStarted(5000));

    // Not valid until start() is called after the kill, which keeps state changes during
    // connection setup out of the measurement.
    QElapsedTimer sinceKill;
    // -1 means not seen yet; the callback fills each time once, so later repeats do not move it.
    qint64 disconnectedAt = -1;
    qint64 failedAt = -1;
    QList<RtcPeerConnectionState> states;
    bool answered = false;
    QList<RtcIceCandidate> held;
    // dump() without indentation escapes line breaks inside strings, so the newline added here is
    // the only one and marks the end of a message.
    auto write = [&](const Json& line) { child.write(QByteArray::fromStdString(line.dump() + "\n")); };
    auto pc = RtcFactory::instance().createPeerConnection(
        {}, {.onConnectionState =
                 [&](RtcPeerConnectionState state) {
                     states << state;
                     if (sinceKill.isValid() && state == RtcPeerConnectionState::disconnected && disconnectedAt < 0) {
                         disconnectedAt = sinceKill.elapsed();
                     }
                     if (sinceKill.isValid() && state == RtcPeerConnectionState::failed && failedAt < 0) {
                         failedAt = sinceKill.elapsed();
                     }
                 },
             .onIceCandidate =
                 [&](const RtcIceCandidate& candidate) {
                     write({{"candidate", candidate.candidate.toStdString()},
                            {"sdpMid", candidate.sdpMid ? Json(candidate.sdpMid->toStdString()) : Json()},
                            {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json()}});
                 }});
    auto control = pc->createDataChannel("control", {.protocol = "sctp"});
    RtcDataChannelState lastChannelState = control->state();
    control->setCallbacks({.onStateChange = [&](RtcDataChannelState state) { lastChannelState = state; }});

    const auto offer = runTask(pc->createOffer());
    // Sent before the local description is applied, since that starts gathering: the child then
    // reads the offer ahead of any candidate.
    write({{"offer", offer.sdp.toStdString()}});
    runTask(pc->setLocalDescription(offer));

    // A read may end in the middle of a line or bring several. From `{"answer":"x"}`, a newline
    // and `{"can`, the loop finds the newline at 14, parses 14 bytes, removes 15 and keeps `{"can`
    // for the next read.
    QByteArray buffer;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
        buffer += child.readAllStandardOutput();
        for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            const Json line = Json::parse(buffer.left(end).toStdString());
            buffer.remove(0, end + 1);
            if (line.contains("answer")) {
                // The lambda captures nothing, because its object is gone at the end of this
                // statement while the coroutine may still be suspended; parameters live on in the
                // coroutine itself. `done` is set before the held candidates are added, so those
                // arriving during that loop go directly to the connection instead of into a list
                // already emptied.
                [](RtcPeerConnection* target, QString sdp, bool& done, QList<RtcIceCandidate>& waiting) -> QCoro::Task<void> {
                    RtcSessionDescription answer{.type = "answer", .sdp = sdp};
                    co_await target->setRemoteDescription(std::move(answer));
                    done = true;
                    for (const auto& candidate : std::exchange(waiting, {})) {
                        co_await target->addIceCandidate(candidate);
                    }
                }(pc.get(), QString::fromStdString(line["answer"].get<std::string>()), answered, held);
                continue;
            }
            RtcIceCandidate candidate{.candidate = QString::fromStdString(line["candidate"].get<std::string>())};
            if (line["sdpMid"].is_string()) {
                candidate.sdpMid = QString::fromStdString(line["sdpMid"].get<std::string>());
            }
            if (line["sdpMLineIndex"].is_number_integer()) {
                candidate.sdpMLineIndex = line["sdpMLineIndex"].get<int>();
            }
            if (answered) {
                pc->addIceCandidate(candidate);
            } else {
                held << candidate;
            }
        }
    });

    ASSERT_TRUE(waitUntil([&] { return control->state() == RtcDataChannelState::open; }, 20s));
    control->sendText(QStringLiteral("ciao"));
    // A killed process cannot close its side, so silence on the ICE transport is all that gives it
    // away.
    child.kill();
    sinceKill.start();
    ASSERT_TRUE(waitUntil([&] { return failedAt >= 0; }, 15s)) << "no failure after the peer vanished";
    // Tuned ICE: not receiving for 2 s is disconnected, a few seconds more of silence is failed
    // (the stack's defaults take ~17 s).
    EXPECT_GE(disconnectedAt, 0);
    EXPECT_LT(disconnectedAt, 4000);
    EXPECT_LT(failedAt, 8000);
    // indexOf() gives -1 for a missing state, which would pass here; the check that disconnectedAt
    // is not negative covers that case.
    EXPECT_LT(states.indexOf(RtcPeerConnectionState::disconnected), states.indexOf(RtcPeerConnectionState::failed));
    EXPECT_EQ(control->state(), RtcDataChannelState::open);
    pc->close();
    // Nothing is awaited after close(), so both the getter and the state callback must be up to
    // date when it returns.
    EXPECT_EQ(control->state(), RtcDataChannelState::closed);
    EXPECT_EQ(lastChannelState, RtcDataChannelState::closed);
    EXPECT_THROW(control->sendText(QStringLiteral("nessuno")), StateError);
    child.waitForFinished(3000);
}

}  // namespace
}  // namespace zembra
