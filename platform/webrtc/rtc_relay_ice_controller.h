#pragma once

// Private to the WebRTC layer: ICE that honours a live switch to relay-only.

#include <api/ice_transport_interface.h>

#include <atomic>
#include <memory>

namespace zembra {

// Creates the connection's ICE transports. While `relayOnly` holds, connections from non-relay local
// candidates take no part in pinging or selection. The stack alone would keep the old generation's host
// pair after a switch to relay-only and an ICE restart, since it outranks the new relay pairs and gets
// them pruned.
std::unique_ptr<webrtc::IceTransportFactory> rtcRelayAwareIceTransportFactory(std::shared_ptr<std::atomic<bool>> relayOnly);

}  // namespace zembra
