#include "platform/webrtc/rtc_screen_scale.h"

namespace zembra {

namespace {

constexpr std::int64_t kWindowMs = 1000;
// Two frames within 100 ms at twice the target: the encoder cannot keep to it. Each frame more
// that a 4 Mbit/s link is sent at full size holds the picture back by about 70 ms more; a single
// large frame (a window opening on a still screen) is no trend.
constexpr std::int64_t kOvershootSpanMs = 100;
constexpr int kOvershootFrames = 2;
constexpr double kOvershoot = 2.0;
// Only a target under this many bits per pixel and frame at the current size: a busy screen at the
// codec's lowest quality took about 0.13 here. Above it, frames twice as dear as the target are the
// rate control catching up after a still moment on a link that carries the picture.
constexpr double kThinBitsPerPixel = 0.06;
// Back to the larger size, not within two seconds of scaling down, when a second of frames there
// would take at most half the target (each side doubled, four times the pixels), or when the target
// has grown well above a thin one for that size.
constexpr std::int64_t kSettledMs = 2000;
constexpr double kHeadroom = 0.5;
constexpr double kGrown = 1.2;

}  // namespace

void RtcScreenScale::encoded(std::size_t bytes, bool keyFrame, std::int64_t atMs)
{
    // A key frame is dear by nature, not a sign of what the picture costs.
    if (!keyFrame) {
        _frames.emplace_back(atMs, bytes);
    }
    while (!_frames.empty() && _frames.front().first < atMs - kWindowMs) {
        _frames.pop_front();
    }
    if (_targetBps <= 0) {
        return;
    }
    const double pixelsPerSecond = _fullPixelsPerSecond / double(_divisor * _divisor);
    if (const auto [rate, frames] = recentRate(atMs, kOvershootSpanMs);
        _divisor < kLargestDivisor && _targetBps < kThinBitsPerPixel * pixelsPerSecond && frames >= kOvershootFrames &&
        rate > kOvershoot * _targetBps) {
        change(_divisor * 2, atMs);
        return;
    }
    if (_divisor == 1 || atMs - _changedAtMs < kSettledMs) {
        return;
    }
    const double largerPixelsPerSecond = pixelsPerSecond * 4;
    if (recentRate(atMs, kWindowMs).first * 4 <= kHeadroom * _targetBps ||
        _targetBps >= kGrown * kThinBitsPerPixel * largerPixelsPerSecond) {
        change(_divisor / 2, atMs);
    }
}

std::pair<double, int> RtcScreenScale::recentRate(std::int64_t nowMs, std::int64_t spanMs) const
{
    double bytes = 0;
    int frames = 0;
    for (const auto& [atMs, size] : _frames) {
        if (atMs > nowMs - spanMs) {
            bytes += double(size);
            ++frames;
        }
    }
    return {bytes * 8 * 1000 / double(spanMs), frames};
}

void RtcScreenScale::change(int divisor, std::int64_t atMs)
{
    _divisor = divisor;
    _changedAtMs = atMs;
    _frames.clear();
}

}  // namespace zembra
