// A remote peer in its own process for the vanished-peer test: answers the offer read from stdin,
// trickles candidates both ways as JSON lines, and keeps every data channel it is given.

#include "platform/webrtc/rtc_factory.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace zembra;
using Json = nlohmann::ordered_json;

namespace {

// Writes one JSON object per line. The flush matters because stdout to a pipe is fully buffered,
// and the reader would otherwise wait for a line still held here.
void emitLine(const Json& line)
{
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The two optional fields must be present as keys, with null when unset, because operator[] on a
// const Json does not add a missing key. A null leaves the member unset.
RtcIceCandidate candidateFrom(const Json& line)
{
    RtcIceCandidate candidate{.candidate = QString::fromStdString(line["candidate"].get<std::string>())};
    if (line["sdpMid"].is_string()) {
        candidate.sdpMid = QString::fromStdString(line["sdpMid"].get<std::string>());
    }
    if (line["sdpMLineIndex"].is_number_integer()) {
        candidate.sdpMLineIndex = line["sdpMLineIndex"].get<int>();
    }
    return candidate;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QList<std::shared_ptr<RtcDataChannel>> channels;
    // Candidates that arrive before the remote description is set wait here, since they cannot be
    // added to the connection until then.
    QList<RtcIceCandidate> held;
    bool described = false;
    auto pc = RtcFactory::instance().createPeerConnection(
        {}, {.onIceCandidate =
                 [](const RtcIceCandidate& candidate) {
                     emitLine({{"candidate", candidate.candidate.toStdString()},
                               {"sdpMid", candidate.sdpMid ? Json(candidate.sdpMid->toStdString()) : Json()},
                               {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json()}});
                 },
             .onDataChannel = [&](std::shared_ptr<RtcDataChannel> channel) { channels << channel; }});

    // The coroutine reaches its captures through this lambda object, so the lambda has to outlive
    // each suspension; it lives in main until exec() returns. The sdp is taken by value so that
    // the coroutine frame owns it.
    auto answer = [&](QString sdp) -> QCoro::Task<void> {
        co_await pc->setRemoteDescription({.type = "offer", .sdp = sdp});
        described = true;
        // The list is emptied before the first await. Candidates read while this loop is suspended
        // go straight to the connection, because described is already true, and cannot change the
        // list being walked.
        for (const auto& candidate : std::exchange(held, {})) {
            co_await pc->addIceCandidate(candidate);
        }
        const auto local = co_await pc->createAnswer();
        co_await pc->setLocalDescription(local);
        emitLine({{"answer", local.sdp.toStdString()}});
    };

    std::string buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero means the parent closed its end of stdin, which is how this process is told to
        // finish. A read error ends it too.
        if (count <= 0) {
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, size_t(count));
        // A read may end in the middle of a line or bring several at once. Complete lines are
        // taken off the front, and a partial one stays in the buffer for the next read.
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const Json line = Json::parse(buffer.substr(0, end));
            buffer.erase(0, end + 1);
            if (line.contains("offer")) {
                // QCoro tasks start running when called, so the dropped return value does not stop
                // the work; the event loop resumes it.
                answer(QString::fromStdString(line["offer"].get<std::string>()));
            } else if (described) {
                pc->addIceCandidate(candidateFrom(line));
            } else {
                held << candidateFrom(line);
            }
        }
    });
    return application.exec();
}
