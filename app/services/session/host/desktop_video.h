#pragma once

// The host's outgoing screen video as values and pure rules: what it reports, the JPEG stream
// profiles, the RTP sender budget, the SDP bitrate hints, and the readings of the sender's
// statistics. RemoteControlHost applies them.

#include "app/services/session/protocol/remote_control_types.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_types.h"

#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>

namespace zembra {

inline constexpr char kWebRtcVideoTransport[] = "WebRTC video";
inline constexpr char kJpegVideoTransport[] = "JPEG/DataChannel";

// One report of the outgoing video for the receiver screen.
struct HostStats {
    // WebRTC path: the sender's "framesEncoded"; JPEG path: frames completely sent this session.
    int framesEncoded = 0;
    int jpegQuality = 0;
    int maxDimension = 0;
    // kWebRtcVideoTransport or kJpegVideoTransport.
    QString transport;
    std::optional<int> bitrateKbps;
    std::optional<int> frameRate;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    // Lower-case mime type of the sent codec ("video/vp8").
    std::optional<QString> codec;
    // A JPEG frame sent beside a live track.
    bool previewing = false;
    // Why JPEG is the transport; none for previews and on the WebRTC path.
    std::optional<QString> reason;

    bool operator==(const HostStats&) const = default;
};

// The JPEG stream profile of a route and preset.
struct ScreenStreamProfile {
    int quality = 0;
    int maxDimension = 0;
    std::chrono::microseconds interval{0};
    int maxBufferedAmount = 0;

    bool operator==(const ScreenStreamProfile&) const = default;
};

ScreenStreamProfile jpegProfileForQuality(IceTransportRoute route, DesktopVideoQualityPreset preset);

// The encoding limits of the screen track: bitrates in bit/s, the frame-rate cap in frames/s.
struct DesktopVideoBudget {
    int minBitrateBps = 0;
    int maxBitrateBps = 0;
    int frameRate = 0;

    bool operator==(const DesktopVideoBudget&) const = default;
};

DesktopVideoBudget desktopVideoBudget(DesktopVideoQualityPreset preset, IceTransportRoute route);

// How much the sent picture is scaled down so that its longer side fits `longestAllowedSide`; 1 when
// a size is unknown or it fits already.
double desktopVideoScaleFactor(int width, int height, int longestAllowedSide);

// Puts the budget's start, minimum and maximum bitrate (kbit/s) on every H.264 format line of the
// video sections; everything else is left as it is.
QString desktopVideoBitrateSdp(const QString& sdp, DesktopVideoQualityPreset preset, IceTransportRoute route);

// The lower-case mime type of the codec the first outbound video report uses; none when a link is missing.
std::optional<QString> desktopVideoCodecFromStats(const std::vector<Json>& reports);

// Why the picture sent over a TURN relay counts as degraded, or none.
std::optional<QString> relayVideoDegradation(std::optional<double> qpAverage, std::optional<int> frameWidth,
                                             bool encoderAdvancing, const std::optional<QString>& limitation,
                                             double expectedWidth);

using DesktopVideoClock = std::chrono::steady_clock;

// Whether the frame loop sends a JPEG frame now: always without a live track, beside one only as a
// preview while a new track starts.
bool shouldSendDesktopPreview(bool fallbackSupport, std::optional<DesktopVideoClock::time_point> lastPreview,
                              DesktopVideoClock::time_point now,
                              std::optional<DesktopVideoClock::time_point> previewDeadline, bool liveTrack,
                              bool viewerReady);

// Every VP8 entry first, then the others in their order.
QList<RtcCodecCapability> prioritizeMacScreenCodecs(const QList<RtcCodecCapability>& capabilities);
// Only the entries of `codec`'s mime type, followed by the retransmission ("video/rtx") entries.
QList<RtcCodecCapability> prioritizeDesktopVideoCodec(const QList<RtcCodecCapability>& capabilities,
                                                      DesktopVideoCodec codec);

}  // namespace zembra
