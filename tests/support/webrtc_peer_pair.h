#pragma once

#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <QList>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra::test {

// Two peer connections in this process, signalled directly: candidates trickle from one to the
// other (held until the other has a remote description) and every event is recorded.
class WebrtcPeerPair {
public:
    struct Side {
        std::unique_ptr<RtcPeerConnection> pc;
        QList<RtcPeerConnectionState> connectionStates;
        QList<RtcSignalingState> signalingStates;
        QList<std::shared_ptr<RtcDataChannel>> remoteChannels;
        QList<RtcTrackEvent> tracks;
        QList<RtcIceCandidate> heldCandidates;
        int candidatesSent = 0;
        bool trickle = true;
        // Like ordered signalling: candidates follow the description they belong to.
        bool descriptionDelivered = false;

        bool connected() const { return pc && pc->connectionState() == RtcPeerConnectionState::connected; }
        std::shared_ptr<RtcDataChannel> remoteChannel(const QString& label) const;
    };

    explicit WebrtcPeerPair(const RtcConfiguration& configuration = {});
    WebrtcPeerPair(const RtcConfiguration& offerer, const RtcConfiguration& answerer);
    ~WebrtcPeerPair();

    // Offer from `offerer`, answer from `answerer`, with or without an ICE restart.
    QCoro::Task<void> negotiate(RtcOfferOptions options = {});
    // Negotiates and waits until both sides are connected; throws TimeoutError.
    void connect(std::chrono::milliseconds limit = std::chrono::seconds(20));

    Side offerer;
    Side answerer;

private:
    void setUp(Side& self, Side& other, const RtcConfiguration& configuration);
    QCoro::Task<void> flushHeld(Side& side);
};

// The selected candidate pair's local and remote candidate types ("host", "relay", ...), empty when none.
struct WebrtcSelectedPair {
    QString localType;
    QString remoteType;
    QString localAddress;
};
WebrtcSelectedPair webrtcSelectedPair(const QList<RtcStatsReport>& reports);

// The first report of `type` whose member `kind` is "video" (or any report of `type` when `kind` is empty).
const RtcStatsReport* webrtcReport(const QList<RtcStatsReport>& reports, const QString& type, bool video = true);

}  // namespace zembra::test
