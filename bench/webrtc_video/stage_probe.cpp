/*
 * Recognises the coloured marks in video frames and keeps the time at which each one first
 * appeared. A probe converts one pixel of each frame to RGB, looks up its mark and passes it with
 * the packet times to a log. The log has a lock, so it can be filled on one thread and emptied on
 * another.
 */
#include "bench/webrtc_video/stage_probe.h"

#include "tests/support/webrtc_test_pattern.h"

#include <api/video/i420_buffer.h>
#include <rtc_base/time_utils.h>

#include <algorithm>

namespace zembra::bench {

std::optional<int> markOf(QColor color)
{
    for (int index = 0; index < kMarks.size(); ++index) {
        if (test::webrtcColorNear(color, kMarks[index], 60)) {
            return index;
        }
    }
    return std::nullopt;
}

void MarkLog::note(std::optional<int> mark, MarkSeen seen)
{
    if (!mark) {
        return;
    }
    std::lock_guard lock(_mutex);
    // A mark stays visible over many frames; only the change to it is noted.
    if (*mark == _last) {
        return;
    }
    _last = *mark;
    seen.mark = *mark;
    _seen.push_back(seen);
}

std::vector<MarkSeen> MarkLog::take()
{
    std::lock_guard lock(_mutex);
    _last = -1;
    return std::exchange(_seen, {});
}

void FrameProbe::OnFrame(const webrtc::VideoFrame& frame)
{
    const qint64 now = rtc::TimeMicros();
    // Counted before any check, so frames without a mark count too.
    ++frames;
    const auto buffer = frame.video_frame_buffer();
    // Decoded and captured frames are I420 already; anything else is converted.
    rtc::scoped_refptr<const webrtc::I420BufferInterface> i420(buffer->GetI420());
    if (!i420) {
        i420 = buffer->ToI420();
    }
    if (!i420 || i420->width() <= kProbeX || i420->height() <= kProbeY) {
        return;
    }
    // BT.601 studio range, as the stack converts.
    const double y = 1.164 * (i420->DataY()[kProbeY * i420->StrideY() + kProbeX] - 16);
    // Chroma planes have half the size each way, hence the halved position.
    const double u = i420->DataU()[kProbeY / 2 * i420->StrideU() + kProbeX / 2] - 128;
    const double v = i420->DataV()[kProbeY / 2 * i420->StrideV() + kProbeX / 2] - 128;
    auto clamp = [](double value) { return std::clamp(int(value), 0, 255); };
    const QColor color(clamp(y + 1.596 * v), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 2.018 * u));
    MarkSeen seen{.atUs = now};
    for (const auto& packet : frame.packet_infos()) {
        const qint64 at = packet.receive_time().us();
        // 0 stands for "no packet yet", so the first time replaces it instead of losing to it in
        // the min.
        seen.firstPacketUs = seen.firstPacketUs == 0 ? at : std::min(seen.firstPacketUs, at);
        seen.lastPacketUs = std::max(seen.lastPacketUs, at);
    }
    log.note(markOf(color), seen);
}

}  // namespace zembra::bench
