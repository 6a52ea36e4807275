#pragma once

#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <memory>
#include <vector>

namespace zembra::test {

// Two real peers of the WebRTC layer in this process, joined on loopback, with one reliable data
// channel opened by the first ("host") and received by the second ("viewer").
class PeerPair {
public:
    PeerPair();
    ~PeerPair();

    // Negotiates and waits until the channel is open at both ends; throws on failure.
    void connect(const QString& label);

    RtcDataChannel& hostChannel() const { return *_hostChannel; }
    RtcDataChannel& viewerChannel() const { return *_viewerChannel; }

private:
    struct Side {
        std::unique_ptr<RtcPeerConnection> connection;
        std::vector<RtcIceCandidate> pending;
        bool remoteSet = false;
    };
    void _deliver(Side& to, const RtcIceCandidate& candidate);
    void _flush(Side& side);

    Side _host;
    Side _viewer;
    std::shared_ptr<RtcDataChannel> _hostChannel;
    std::shared_ptr<RtcDataChannel> _viewerChannel;
};

}  // namespace zembra::test
