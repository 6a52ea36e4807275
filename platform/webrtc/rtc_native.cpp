/*
 * Translates between the native library's types and the program's own: strings, errors, states,
 * connection settings and statistics. Settings go in through rtcNativeConfiguration(), and states
 * come back through the rtcFromNative() overloads. For statistics, rtcCollectStats() hands a
 * callback to the given start function. The report is turned into JSON values on the thread that
 * delivers it, then posted to the Qt main thread to complete the waiting task, unless the time
 * limit ends the wait first.
 */
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_internal.h"

#include "platform/async/completer.h"

#include <api/stats/rtc_stats.h>

namespace zembra {

// Both directions use UTF-8. Bytes that are not valid UTF-8 are replaced, so such text doesn't
// survive a round trip.
QString rtcText(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string rtcString(const QString& text)
{
    return text.toStdString();
}

void rtcThrow(const webrtc::RTCError& error, const QString& operation)
{
    // With the operation "set codec preferences" the text reads "set codec preferences failed: "
    // and then the library's own message.
    throw PlatformError(QStringLiteral("webrtc"), operation + QStringLiteral(" failed: ") + rtcText(error.message()));
}

RtcSignalingState rtcFromNative(webrtc::PeerConnectionInterface::SignalingState state)
{
    using S = webrtc::PeerConnectionInterface::SignalingState;
    switch (state) {
    case S::kStable: return RtcSignalingState::stable;
    case S::kHaveLocalOffer: return RtcSignalingState::haveLocalOffer;
    case S::kHaveLocalPrAnswer: return RtcSignalingState::haveLocalPrAnswer;
    case S::kHaveRemoteOffer: return RtcSignalingState::haveRemoteOffer;
    case S::kHaveRemotePrAnswer: return RtcSignalingState::haveRemotePrAnswer;
    case S::kClosed: return RtcSignalingState::closed;
    }
    // Reached only by a value outside the enum. The connection and channel overloads also fall
    // back to their final state, so an unknown value is not taken for a live one.
    return RtcSignalingState::closed;
}

RtcPeerConnectionState rtcFromNative(webrtc::PeerConnectionInterface::PeerConnectionState state)
{
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (state) {
    case S::kNew: return RtcPeerConnectionState::newState;
    case S::kConnecting: return RtcPeerConnectionState::connecting;
    case S::kConnected: return RtcPeerConnectionState::connected;
    case S::kDisconnected: return RtcPeerConnectionState::disconnected;
    case S::kFailed: return RtcPeerConnectionState::failed;
    case S::kClosed: return RtcPeerConnectionState::closed;
    }
    return RtcPeerConnectionState::closed;
}

RtcIceConnectionState rtcFromNative(webrtc::PeerConnectionInterface::IceConnectionState state)
{
    using S = webrtc::PeerConnectionInterface::IceConnectionState;
    switch (state) {
    case S::kIceConnectionNew: return RtcIceConnectionState::newState;
    case S::kIceConnectionChecking: return RtcIceConnectionState::checking;
    case S::kIceConnectionConnected: return RtcIceConnectionState::connected;
    case S::kIceConnectionCompleted: return RtcIceConnectionState::completed;
    case S::kIceConnectionDisconnected: return RtcIceConnectionState::disconnected;
    case S::kIceConnectionFailed: return RtcIceConnectionState::failed;
    case S::kIceConnectionClosed:
    // kIceConnectionMax marks the end of the enum and is no real state; naming it keeps the switch
    // complete without a default label.
    case S::kIceConnectionMax: return RtcIceConnectionState::closed;
    }
    return RtcIceConnectionState::closed;
}

RtcIceGatheringState rtcFromNative(webrtc::PeerConnectionInterface::IceGatheringState state)
{
    using S = webrtc::PeerConnectionInterface::IceGatheringState;
    switch (state) {
    case S::kIceGatheringNew: return RtcIceGatheringState::newState;
    case S::kIceGatheringGathering: return RtcIceGatheringState::gathering;
    case S::kIceGatheringComplete: return RtcIceGatheringState::complete;
    }
    return RtcIceGatheringState::complete;
}

RtcDataChannelState rtcFromNative(webrtc::DataChannelInterface::DataState state)
{
    using S = webrtc::DataChannelInterface::DataState;
    switch (state) {
    case S::kConnecting: return RtcDataChannelState::connecting;
    case S::kOpen: return RtcDataChannelState::open;
    case S::kClosing: return RtcDataChannelState::closing;
    case S::kClosed: return RtcDataChannelState::closed;
    }
    return RtcDataChannelState::closed;
}

webrtc::PeerConnectionInterface::RTCConfiguration rtcNativeConfiguration(const RtcConfiguration& configuration)
{
    webrtc::PeerConnectionInterface::RTCConfiguration native;
    // Transceivers, which the media wrappers are built on, need Unified Plan.
    native.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : configuration.iceServers) {
        webrtc::PeerConnectionInterface::IceServer entry;
        for (const auto& url : server.urls) {
            entry.urls.push_back(rtcString(url));
        }
        // One username and password cover all URLs of a server, so URLs with different credentials
        // need separate entries.
        entry.username = rtcString(server.username);
        entry.password = rtcString(server.credential);
        native.servers.push_back(entry);
    }
    // Relay limits the connection to TURN candidates, so without a reachable TURN server it finds
    // no path.
    native.type = configuration.iceTransportPolicy == RtcIceTransportPolicy::relay
                      ? webrtc::PeerConnectionInterface::kRelay
                      : webrtc::PeerConnectionInterface::kAll;
    // A vanished peer must be noticed in seconds, not the stack's ~17 s, so that recovery can start:
    // not receiving for 2 s is "disconnected", no answer to checks for 3 s more is "failed".
    native.ice_connection_receiving_timeout = 2000;
    // Times are in milliseconds. A path turns doubtful only when both limits are passed: 3
    // unanswered checks and 2000 ms. At the weak-connectivity interval of 200 ms about ten checks
    // fit into that time, so there the time is the deciding limit.
    native.ice_unwritable_timeout = 2000;
    native.ice_unwritable_min_checks = 3;
    native.ice_inactive_timeout = 3000;
    native.ice_check_interval_weak_connectivity = 200;
    // No ICE-TCP candidates: this build of the library aborts on its own check when a TCP pair's
    // socket is full (a send that returns 0), which a cut under a running transfer brings about.
    native.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    // Loopback only means 127.0.0.1: no ::1 candidates either.
    native.disable_ipv6 = RtcFactory::loopbackOnly();
    return native;
}

namespace {

// T must be the element type that the member's type tag names, and the member must be defined.
// memberValue() picks T from the tag, and rtcStatsReports() skips undefined members.
template <typename T>
nlohmann::ordered_json sequence(const webrtc::RTCStatsMemberInterface& member)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& value : *member.cast_to<webrtc::RTCStatsMember<std::vector<T>>>()) {
        // The cast matters for bool: std::vector<bool> hands out proxy objects, which have to
        // become real bools before they are stored.
        list.push_back(static_cast<T>(value));
    }
    return list;
}

template <typename T>
nlohmann::ordered_json mapping(const webrtc::RTCStatsMemberInterface& member)
{
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *member.cast_to<webrtc::RTCStatsMember<std::map<std::string, T>>>()) {
        // Keys go in sorted, as std::map iterates, and ordered_json keeps that order.
        map[key] = value;
    }
    return map;
}

// The tag decides the cast, so each case must name exactly the type the library stores under it; a
// mismatch would read the member as the wrong type.
nlohmann::ordered_json memberValue(const webrtc::RTCStatsMemberInterface& member)
{
    using M = webrtc::RTCStatsMemberInterface;
    switch (member.type()) {
    case M::kBool: return *member.cast_to<webrtc::RTCStatsMember<bool>>();
    case M::kInt32: return *member.cast_to<webrtc::RTCStatsMember<int32_t>>();
    case M::kUint32: return *member.cast_to<webrtc::RTCStatsMember<uint32_t>>();
    case M::kInt64: return *member.cast_to<webrtc::RTCStatsMember<int64_t>>();
    case M::kUint64: return *member.cast_to<webrtc::RTCStatsMember<uint64_t>>();
    case M::kDouble: return *member.cast_to<webrtc::RTCStatsMember<double>>();
    case M::kString: return *member.cast_to<webrtc::RTCStatsMember<std::string>>();
    case M::kSequenceBool: return sequence<bool>(member);
    case M::kSequenceInt32: return sequence<int32_t>(member);
    case M::kSequenceUint32: return sequence<uint32_t>(member);
    case M::kSequenceInt64: return sequence<int64_t>(member);
    case M::kSequenceUint64: return sequence<uint64_t>(member);
    case M::kSequenceDouble: return sequence<double>(member);
    case M::kSequenceString: return sequence<std::string>(member);
    case M::kMapStringUint64: return mapping<uint64_t>(member);
    case M::kMapStringDouble: return mapping<double>(member);
    }
    // A tag without a case above becomes JSON null, so the name still shows up in the report.
    return nullptr;
}

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsCallback(Completer<QList<RtcStatsReport>> completer) : _completer(std::move(completer)) {}

    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override
    {
        // The report is converted before posting, so only our own values cross to the main thread
        // and the native report needn't outlive this call. If the application is gone, the job is
        // dropped and the completer is not completed from here.
        rtcPostToMain([completer = _completer, reports = rtcStatsReports(*report)]() mutable {
            completer.complete(reports);
        });
    }

private:
    Completer<QList<RtcStatsReport>> _completer;
};

}  // namespace

QList<RtcStatsReport> rtcStatsReports(const webrtc::RTCStatsReport& report)
{
    QList<RtcStatsReport> reports;
    for (const webrtc::RTCStats& stats : report) {
        // The timestamp stays in microseconds, so 1.5 seconds reads as 1500000.
        RtcStatsReport entry{.id = rtcText(stats.id()),
                             .type = QString::fromLatin1(stats.type()),
                             .timestamp = static_cast<double>(stats.timestamp_us())};
        for (const auto* member : stats.Members()) {
            // Undefined members are left out, so a missing key means the library had no value,
            // which differs from a zero.
            if (member->is_defined()) {
                entry.values[member->name()] = memberValue(*member);
            }
        }
        reports << entry;
    }
    return reports;
}

QCoro::Task<QList<RtcStatsReport>> rtcCollectStats(
    std::function<void(rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>)> start)
{
    Completer<QList<RtcStatsReport>> completer;
    // Stats of a connection that closes meanwhile never arrive; don't hang the caller.
    completer.failAfter(std::chrono::seconds(10), QStringLiteral("WebRTC statistics"));
    // The callback gets a copy of the completer that is awaited below. The time limit is set
    // before the request starts, so it covers the whole wait.
    start(rtc::make_ref_counted<StatsCallback>(completer));
    co_return co_await completer;
}

}  // namespace zembra
