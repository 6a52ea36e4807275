#pragma once

// Where on the path a drawn mark was seen: each probe notes when the colour of the probe point
// changes, so one drawing can be followed from the screen through capture, decoding, the renderer
// and the view, all on the stack's clock (rtc::TimeMicros) in this one process.

#include "bench/common/mark_latency.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace zembra::bench {

// The mark patch covers the top-left fifth of the screen in the still scene and this corner in the
// busy one; the probe point lies inside both.
constexpr int kProbeX = 96;
constexpr int kProbeY = 54;

std::optional<int> markOf(QColor color);

struct MarkSeen {
    int mark = -1;
    qint64 atUs = 0;
    // Arrival of the first and last packet of the frame (decoded frames only).
    qint64 firstPacketUs = 0;
    qint64 lastPacketUs = 0;
};

// Collects mark changes from any thread.
class MarkLog {
public:
    // Notes `mark` when it differs from the last one noted.
    void note(std::optional<int> mark, MarkSeen seen);
    std::vector<MarkSeen> take();

private:
    std::mutex _mutex;
    int _last = -1;
    std::vector<MarkSeen> _seen;
};

// A sink on a native video track that reads the probe point of each frame in its I420 form; cheap
// enough to run before the renderer's conversion on the same thread.
class FrameProbe : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override;

    MarkLog log;
    std::atomic<quint64> frames{0};
};

}  // namespace zembra::bench
