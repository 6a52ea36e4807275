#pragma once

// ICE configuration, route inference over statistics reports, and the candidate form that
// travels through signalling. Statistics reports are JSON maps with the standard WebRTC
// statistics field names ("id", "type", "selected", "localCandidateId", …).

#include "app/services/session/protocol/remote_control_types.h"
#include "platform/json/json_read.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra {

// The two public STUN servers of a released build.
extern const std::array<const char*, 2> kPublicStunUrls;

// The STUN servers every non-relay configuration starts with: the build setting ZEMBRA_STUN_URLS
// (kPublicStunUrls unless the build says otherwise; none in local builds).
QStringList configuredStunUrls();

// {"iceServers", "iceTransportPolicy", "sdpSemantics"} for `mode`; the TURN entries go in exactly
// as the backend returned them. Throws StateError "TURN non è configurato per questa build."
// for `turn` without a TURN server.
Json iceConfigurationForMode(IceTransportMode mode, const std::vector<Json>& turnServers);

// The route of the selected candidate pair; `checking` when no pair or no candidate type is known.
IceTransportRoute inferIceTransportRoute(const std::vector<Json>& reports);

// The first candidate-pair report that passes `test`, or nullptr.
const Json* _firstMatchingPair(const std::vector<const Json*>& pairs, const std::function<bool(const Json&)>& test);

// One ICE candidate as signalling carries it (signal kind "ice").
struct IceCandidateFields {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;

    bool operator==(const IceCandidateFields&) const = default;
};

// {"candidate", "sdpMid", "sdpMLineIndex"}, absent values as null.
Json iceCandidateMap(const IceCandidateFields& candidate);

// Reads a remote candidate map: "candidate" and "sdpMid" text or null, "sdpMLineIndex" an
// integer or null; anything else throws FormatError and the candidate is lost.
IceCandidateFields _candidateFromMap(const Json& map);

using IceCandidateSender = std::function<QCoro::Task<void>(Json candidate)>;

// Sends a local candidate; a failure is logged (tag "signaling") and goes no further.
QCoro::Task<void> _sendIceCandidateWith(IceCandidateSender send, IceCandidateFields candidate);

// `signaling` is any channel with `sendCandidate(map)`; it is used only before the first wait.
template <typename Signaling>
QCoro::Task<void> _sendIceCandidate(Signaling& signaling, IceCandidateFields candidate)
{
    return _sendIceCandidateWith([&signaling](Json map) { return signaling.sendCandidate(std::move(map)); },
                                 std::move(candidate));
}

// The number of "m=video " sections of an SDP text, for logs.
int _countVideoSections(const QString& sdp);

}  // namespace zembra
