#pragma once

// What the screen track's sender did since the last sample, as one line for the developer's trace:
// the congestion controller's target and estimate, frames taken from the source against frames
// encoded and sent, where the others were dropped (before the encoder, or by the codec's rate
// control), and what limited the encoder. Off unless ZEMBRA_VIDEO_SENDER_TRACE is set.

#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_types.h"

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembra {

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

}  // namespace zembra
