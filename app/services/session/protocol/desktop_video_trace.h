#pragma once

// What the screen video did at each end since the last sample, as one line for the developer's
// trace, off unless ZEMBRA_VIDEO_SENDER_TRACE (the host) or ZEMBRA_VIDEO_RECEIVER_TRACE (the viewer)
// is set.

#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_types.h"

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembra {

// The sender: the congestion controller's target and estimate, frames taken from the source against
// frames encoded and sent, where the others were dropped (before the encoder, or by the codec's rate
// control), and what limited the encoder.
class DesktopVideoSenderTrace {
public:
    static bool enabled();

    // One pass's reports (the layer's maps, timestamps in microseconds) and the encoders' counts at
    // that moment; none when they hold no outbound video report, or for the first one.
    std::optional<QString> line(const std::vector<Json>& reports, RtcEncoderCounts encoder);

private:
    struct Point {
        double timestampMs = 0;
        double bytesSent = 0;
        double sourceFrames = 0;
        double encoderIn = 0;
        double encoderOut = 0;
        double framesEncoded = 0;
        double framesSent = 0;
        double hugeFramesSent = 0;
        double totalEncodeTime = 0;
        double qpSum = 0;
        std::map<std::string, double> limitedSeconds;
    };

    std::optional<Point> _previous;
    std::optional<double> _startMs;
};

// The receiver: frames received, decoded and dropped, and what each stage took per frame (assembly
// of a frame's packets, the jitter buffer, decoding, receipt to decoded).
class DesktopVideoReceiverTrace {
public:
    static bool enabled();

    std::optional<QString> line(const std::vector<Json>& reports);

private:
    struct Point {
        double timestampMs = 0;
        double framesReceived = 0;
        double framesDecoded = 0;
        double framesDropped = 0;
        double assembledFrames = 0;
        double assemblySeconds = 0;
        double jitterBufferSeconds = 0;
        double jitterBufferFrames = 0;
        double decodeSeconds = 0;
        double processingSeconds = 0;
    };

    std::optional<Point> _previous;
};

}  // namespace zembra
