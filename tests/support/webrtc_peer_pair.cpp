/*
 * Connects two peer connections in one process by handing descriptions and ICE candidates straight
 * from one side to the other. negotiate() runs the offer and answer exchange, while the candidate
 * handlers from setUp() either deliver to the other side or park candidates in its list until the
 * description they belong to has arrived. connect() adds the wait for both sides. The free
 * functions at the end pick single entries out of a stats report list.
 */
#include "tests/support/webrtc_peer_pair.h"

#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

namespace zembra::test {

std::shared_ptr<RtcDataChannel> WebrtcPeerPair::Side::remoteChannel(const QString& label) const
{
    for (const auto& channel : remoteChannels) {
        if (channel->label() == label) {
            return channel;
        }
    }
    return nullptr;
}

WebrtcPeerPair::WebrtcPeerPair(const RtcConfiguration& configuration) : WebrtcPeerPair(configuration, configuration) {}

WebrtcPeerPair::WebrtcPeerPair(const RtcConfiguration& offererConfiguration, const RtcConfiguration& answererConfiguration)
{
    setUp(offerer, answerer, offererConfiguration);
    setUp(answerer, offerer, answererConfiguration);
}

WebrtcPeerPair::~WebrtcPeerPair()
{
    // Both connections are disposed while both sides still exist, because the handlers of each
    // refer to its own side and the offerer's and answerer's handlers also to the opposite one.
    if (offerer.pc) {
        offerer.pc->dispose();
    }
    if (answerer.pc) {
        answerer.pc->dispose();
    }
}

void WebrtcPeerPair::setUp(Side& self, Side& other, const RtcConfiguration& configuration)
{
    self.pc = RtcFactory::instance().createPeerConnection(
        configuration,
        {.onConnectionState = [&self](RtcPeerConnectionState state) { self.connectionStates << state; },
         .onSignalingState = [&self](RtcSignalingState state) { self.signalingStates << state; },
         .onIceCandidate =
             [&self, &other](const RtcIceCandidate& candidate) {
                 // Without trickling the candidate is neither delivered, held nor counted.
                 if (!self.trickle) {
                     return;
                 }
                 ++self.candidatesSent;
                 // Gathering can yield candidates before the other side has the description. They
                 // wait in the receiver's list, not the sender's, and already count as sent.
                 if (!self.descriptionDelivered || !other.pc || other.pc->disposed()) {
                     other.heldCandidates << candidate;
                     return;
                 }
                 // The target and candidate are parameters, not captures: the lambda object is
                 // gone after this statement, while parameters live on in the coroutine frame. The
                 // returned task is dropped, as a QCoro task starts at once and runs on without
                 // its owner.
                 [](RtcPeerConnection* target, RtcIceCandidate line) -> QCoro::Task<void> {
                     try {
                         co_await target->addIceCandidate(line);
                     } catch (const std::exception&) {
                         // A candidate of an older generation after a restart: dropped, as signalling would.
                     }
                 }(other.pc.get(), candidate);
             },
         .onTrack = [&self](const RtcTrackEvent& event) { self.tracks << event; },
         .onDataChannel = [&self](std::shared_ptr<RtcDataChannel> channel) { self.remoteChannels << channel; }});
}

QCoro::Task<void> WebrtcPeerPair::flushHeld(Side& side)
{
    // The list is emptied before the first await, so a candidate added meanwhile cannot disturb
    // the loop. Each one has its own try, so a rejected candidate does not hold back the rest.
    for (const auto& candidate : std::exchange(side.heldCandidates, {})) {
        try {
            co_await side.pc->addIceCandidate(candidate);
        } catch (const std::exception&) {
            // Stale after a restart or a rollback, as a signalled one would be: dropped.
        }
    }
}

QCoro::Task<void> WebrtcPeerPair::negotiate(RtcOfferOptions options)
{
    const auto offer = co_await offerer.pc->createOffer(options);
    // Cleared before setLocalDescription(), which starts gathering: from here on, new candidates
    // belong to an offer the answerer does not have yet. On a renegotiation the flag is still true
    // from the last round.
    offerer.descriptionDelivered = false;
    co_await offerer.pc->setLocalDescription(offer);
    co_await answerer.pc->setRemoteDescription(offer);
    // Set before the flush, so candidates that turn up during it go directly to the answerer
    // instead of into a list already taken.
    offerer.descriptionDelivered = true;
    co_await flushHeld(answerer);
    const auto answer = co_await answerer.pc->createAnswer();
    // The same steps in the other direction: the answerer's candidates are held for the offerer
    // until it has the answer.
    answerer.descriptionDelivered = false;
    co_await answerer.pc->setLocalDescription(answer);
    co_await offerer.pc->setRemoteDescription(answer);
    answerer.descriptionDelivered = true;
    co_await flushHeld(offerer);
}

void WebrtcPeerPair::connect(std::chrono::milliseconds limit)
{
    runTask(negotiate());
    // The limit covers only this wait, not the negotiation before it.
    if (!waitUntil([this] { return offerer.connected() && answerer.connected(); }, limit)) {
        throw TimeoutError(limit, QStringLiteral("peer pair connection"));
    }
}

WebrtcSelectedPair webrtcSelectedPair(const QList<RtcStatsReport>& reports)
{
    // Stats reports refer to each other by id, so the path goes from the transport to its selected
    // pair and from there to the two candidates. An id without a report gives null, which leaves
    // the matching fields empty.
    auto byId = [&](const QString& id) -> const RtcStatsReport* {
        for (const auto& report : reports) {
            if (report.id == id) {
                return &report;
            }
        }
        return nullptr;
    };
    const RtcStatsReport* pair = nullptr;
    for (const auto& report : reports) {
        if (report.type == QLatin1String("transport") && report.values.contains("selectedCandidatePairId")) {
            pair = byId(QString::fromStdString(report.values["selectedCandidatePairId"].get<std::string>()));
            break;
        }
    }
    if (!pair) {
        return {};
    }
    WebrtcSelectedPair result;
    auto candidate = [&](const char* key) -> const RtcStatsReport* {
        return pair->values.contains(key) ? byId(QString::fromStdString(pair->values[key].get<std::string>())) : nullptr;
    };
    if (const auto* local = candidate("localCandidateId")) {
        result.localType = QString::fromStdString(local->values.value("candidateType", std::string()));
        result.localAddress = QString::fromStdString(local->values.value("address", std::string()));
    }
    if (const auto* remote = candidate("remoteCandidateId")) {
        result.remoteType = QString::fromStdString(remote->values.value("candidateType", std::string()));
    }
    return result;
}

// The result points into `reports`, so the caller has to keep that list alive and unchanged while
// using it.
const RtcStatsReport* webrtcReport(const QList<RtcStatsReport>& reports, const QString& type, bool video)
{
    for (const auto& report : reports) {
        if (report.type != type) {
            continue;
        }
        // The default makes a report without a `kind` count as no match rather than throw.
        if (!video || report.values.value("kind", std::string()) == "video") {
            return &report;
        }
    }
    return nullptr;
}

}  // namespace zembra::test
