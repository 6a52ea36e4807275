#pragma once

// Value types of the WebRTC layer. Nothing here needs the native library's headers or defines.

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace zembra {

enum class RtcSignalingState { stable, haveLocalOffer, haveLocalPrAnswer, haveRemoteOffer, haveRemotePrAnswer, closed };
enum class RtcPeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class RtcIceConnectionState { newState, checking, connected, completed, disconnected, failed, closed };
enum class RtcIceGatheringState { newState, gathering, complete };
enum class RtcDataChannelState { connecting, open, closing, closed };
enum class RtcIceTransportPolicy { all, relay };
enum class RtcDegradationPreference { disabled, maintainFramerate, maintainResolution, balanced };
enum class RtcPriority { veryLow, low, medium, high };
enum class RtcMediaKind { audio, video };

// The W3C names ("have-local-offer", "connected", "maintain-resolution", ...), for logs and maps.
QString rtcName(RtcSignalingState state);
QString rtcName(RtcPeerConnectionState state);
QString rtcName(RtcIceConnectionState state);
QString rtcName(RtcIceGatheringState state);
QString rtcName(RtcDataChannelState state);
QString rtcName(RtcDegradationPreference preference);
QString rtcName(RtcPriority priority);

// An SDP with its type: "offer", "pranswer", "answer" or "rollback".
struct RtcSessionDescription {
    QString type;
    QString sdp;
};

// One trickled candidate in its signalling form. An empty candidate line marks the end of candidates.
struct RtcIceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct RtcIceServer {
    QStringList urls;
    QString username;
    QString credential;

    // Reads a server map {"urls": text or list of texts, "username", "credential"}; throws FormatError.
    static RtcIceServer fromJson(const nlohmann::ordered_json& map);
};

struct RtcConfiguration {
    QList<RtcIceServer> iceServers;
    RtcIceTransportPolicy iceTransportPolicy = RtcIceTransportPolicy::all;

    // Reads {"iceServers": [...], "iceTransportPolicy": "all"|"relay", "sdpSemantics": "unified-plan"}.
    // Only unified plan exists here; any other semantics is refused. Throws FormatError.
    static RtcConfiguration fromJson(const nlohmann::ordered_json& map);
};

struct RtcOfferOptions {
    bool iceRestart = false;
};

// One statistics report: "id", "type", "timestamp" (microseconds, as the native library counts) and
// the members under their standard names ("selectedCandidatePairId", "framesEncoded", ...).
// Frames handed to the process's video encoders and frames they put out: the difference is what
// their own rate control dropped.
struct RtcEncoderCounts {
    quint64 framesIn = 0;
    quint64 framesOut = 0;
};

struct RtcStatsReport {
    QString id;
    QString type;
    double timestamp = 0;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();

    // The report as one map: {"id", "type", "timestamp", then every member}.
    nlohmann::ordered_json toJson() const;
};

struct RtcDataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;
    std::optional<int> maxPacketLifeTime;
    QString protocol;
    bool negotiated = false;
    // Required with `negotiated`; otherwise chosen by the stack.
    std::optional<int> id;
};

// One received message: text or binary.
struct RtcDataChannelMessage {
    bool binary = false;
    QByteArray data;

    QString text() const { return QString::fromUtf8(data); }
};

struct RtcRtpEncoding {
    std::optional<QString> rid;
    bool active = true;
    std::optional<int> minBitrateBps;
    std::optional<int> maxBitrateBps;
    std::optional<double> maxFramerate;
    std::optional<double> scaleResolutionDownBy;
    RtcPriority priority = RtcPriority::low;
    RtcPriority networkPriority = RtcPriority::low;
};

struct RtcRtpParameters {
    QList<RtcRtpEncoding> encodings;
    std::optional<RtcDegradationPreference> degradationPreference;
};

struct RtcCodecCapability {
    QString mimeType;  // "video/VP8", "video/H264", ...
    std::optional<int> clockRate;
    std::optional<int> channels;
    QString sdpFmtpLine;  // "key=value;key=value", empty without parameters
};

// One screen of the display, in root window pixels.
struct RtcScreenSource {
    QString id;
    QString name;
    QRect geometry;
};

struct RtcDisplayCaptureOptions {
    // RtcScreenSource::id; empty takes the whole root window.
    QString screenId;
    double frameRate = 30;
    bool cursor = false;
    // Part of the chosen screen to send, in root pixels; empty sends the whole screen.
    QRect crop;

    // Reads display-media constraints {"audio": false, "video": true | {"cursor": "never"|"always",
    // "deviceId": {"exact": id} or id, "mandatory": {"frameRate": n}}}. Throws FormatError.
    static RtcDisplayCaptureOptions fromConstraints(const nlohmann::ordered_json& constraints);
};

}  // namespace zembra
