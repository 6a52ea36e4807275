#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace zembra {

// How far a screen's picture is scaled down so that its encoder keeps near its target bitrate.
// A moving screen's frames cost about the same at the codec's lowest quality however few bits it is
// given: on a thin link the encoder then sends several times its target, the link's queue grows by
// seconds and the picture stalls. Halving each side quarters that cost. A screen that stands still
// again is sent at full size once the target carries what that would cost.
class RtcScreenScale {
public:
    static constexpr int kLargestDivisor = 4;

    // The encoder's target, and the pixels per second of the stream at full size.
    void setTarget(double bitsPerSecond, double fullPixelsPerSecond)
    {
        _targetBps = bitsPerSecond;
        _fullPixelsPerSecond = fullPixelsPerSecond;
    }
    // A frame the encoder put out at the current divisor, `atMs` on a steady clock.
    void encoded(std::size_t bytes, bool keyFrame, std::int64_t atMs);
    // What each side of the picture is divided by: 1, 2 or 4.
    int divisor() const { return _divisor; }

private:
    // Bit/s of the delta frames of the last `spanMs`, and how many there were.
    std::pair<double, int> recentRate(std::int64_t nowMs, std::int64_t spanMs) const;
    void change(int divisor, std::int64_t atMs);

    double _targetBps = 0;
    double _fullPixelsPerSecond = 0;
    int _divisor = 1;
    std::int64_t _changedAtMs = 0;
    // The delta frames of about the last second at the current divisor: when and how large.
    std::deque<std::pair<std::int64_t, std::size_t>> _frames;
};

}  // namespace zembra
