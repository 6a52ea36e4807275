/*
 * Joins two peer connections in one process by handing offer, answer and ICE candidates straight
 * from one to the other. Candidates can turn up before the receiving side has its remote
 * description, so _deliver() holds them back until _flush() releases them. connect() runs the
 * negotiation in its fixed order and then waits for both channel ends to open.
 */
#include "tests/app/services/file_transfer/peer_pair.h"

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/run_task.h"

namespace zembra::test {

PeerPair::PeerPair()
{
    RtcPeerConnection::Callbacks host;
    host.onIceCandidate = [this](const RtcIceCandidate& c) { _deliver(_viewer, c); };
    _host.connection = RtcFactory::instance().createPeerConnection(RtcConfiguration{}, std::move(host));
    RtcPeerConnection::Callbacks viewer;
    viewer.onIceCandidate = [this](const RtcIceCandidate& c) { _deliver(_host, c); };
    viewer.onDataChannel = [this](std::shared_ptr<RtcDataChannel> channel) { _viewerChannel = std::move(channel); };
    _viewer.connection = RtcFactory::instance().createPeerConnection(RtcConfiguration{}, std::move(viewer));
}

PeerPair::~PeerPair()
{
    // The callbacks capture this object and touch both sides, so both connections are disposed
    // before any member is destroyed.
    _host.connection->dispose();
    _viewer.connection->dispose();
}

void PeerPair::_deliver(Side& to, const RtcIceCandidate& candidate)
{
    // An empty candidate only marks the end of gathering, so there is nothing to add.
    if (candidate.candidate.isEmpty()) {
        return;
    }
    if (!to.remoteSet) {
        to.pending.push_back(candidate);
        return;
    }
    to.connection->addIceCandidate(candidate);
}

void PeerPair::_flush(Side& side)
{
    // Set first, so a candidate arriving during the loop goes straight to the connection and not
    // into the list.
    side.remoteSet = true;
    for (const RtcIceCandidate& candidate : std::exchange(side.pending, {})) {
        side.connection->addIceCandidate(candidate);
    }
}

void PeerPair::connect(const QString& label)
{
    RtcDataChannelInit init;
    init.protocol = QStringLiteral("sctp");
    // Created before the offer, since the offer describes a data channel only if one exists by
    // then.
    _hostChannel = _host.connection->createDataChannel(label, init);
    runTask([this]() -> QCoro::Task<void> {
        const RtcSessionDescription offer = co_await _host.connection->createOffer();
        co_await _host.connection->setLocalDescription(offer);
        co_await _viewer.connection->setRemoteDescription(offer);
        _flush(_viewer);
        const RtcSessionDescription answer = co_await _viewer.connection->createAnswer();
        co_await _viewer.connection->setLocalDescription(answer);
        co_await _host.connection->setRemoteDescription(answer);
        _flush(_host);
    }());
    const bool open = waitUntil(
        [this] {
            // The viewer's pointer is null until its onDataChannel callback has run, so it is
            // tested first.
            return _viewerChannel && _viewerChannel->state() == RtcDataChannelState::open &&
                   _hostChannel->state() == RtcDataChannelState::open;
        },
        std::chrono::seconds(20));
    if (!open) {
        throw StateError(QStringLiteral("data channel did not open"));
    }
}

}  // namespace zembra::test
