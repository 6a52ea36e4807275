// How far a screen's picture is scaled down, from what its frames cost against the target bitrate.

#include "platform/webrtc/rtc_screen_scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zembra {
namespace {

constexpr double kFullHd30 = 1920.0 * 1080 * 30;

// `frames` frames at 30 fps from `fromMs`, each costing `fullBytes` at full size and a quarter of
// that for each halving of the sides; the time after the last.
std::int64_t encode(RtcScreenScale& scale, int frames, std::size_t fullBytes, std::int64_t fromMs, bool keyFrames = false)
{
    std::int64_t atMs = fromMs;
    for (int frame = 0; frame < frames; ++frame, atMs += 33) {
        scale.encoded(fullBytes / std::size_t(scale.divisor() * scale.divisor()), keyFrames, atMs);
    }
    return atMs;
}

TEST(ScreenScale, AMovingScreenIsScaledDownOnlyWhileItsFramesCostTwiceTheTarget)
{
    struct Case {
        std::string name;
        double targetBps;
        int frames;
        std::size_t bytes;
        bool keyFrames;
        int divisor;
    };
    // 33 KB a frame at 30 fps is a busy 1080p screen at the codec's lowest quality: 8.7 Mbit/s.
    const std::vector<Case> cases{
        {"thin link", 2'000'000, 30, 33'000, false, 2},
        {"from its second frame", 2'000'000, 2, 33'000, false, 2},
        {"one large change", 2'000'000, 1, 33'000, false, 1},
        {"link that carries it", 10'000'000, 60, 33'000, false, 1},
        {"less than twice the target", 5'000'000, 60, 33'000, false, 1},
        {"key frames only", 2'000'000, 30, 33'000, true, 1},
        {"no target yet", 0, 30, 33'000, false, 1},
        {"very thin link: a quarter", 500'000, 30, 33'000, false, 4},
        // The first frames after a still moment, before the rate control raises the quantizer.
        {"rate control catching up on a link that carries 1080p", 5'500'000, 10, 100'000, false, 1},
    };
    for (const Case& c : cases) {
        RtcScreenScale scale;
        scale.setTarget(c.targetBps, kFullHd30);
        encode(scale, c.frames, c.bytes, 1000, c.keyFrames);
        EXPECT_EQ(scale.divisor(), c.divisor) << c.name;
    }
}

TEST(ScreenScale, BackToFullSizeOnlyWhenTheTargetCarriesIt)
{
    struct Case {
        std::string name;
        // What the frames after scaling down would cost at full size, and the target meanwhile.
        std::size_t fullBytes;
        double targetBps;
        int divisor;
    };
    const std::vector<Case> cases{
        // A mark redrawn on a still screen: at full size a fraction of the target.
        {"still screen", 500, 2'000'000, 1},
        // Still busy: at full size it would overshoot again.
        {"still moving", 33'000, 2'000'000, 2},
        // The link's estimate has grown: 0.1 bits per pixel and frame at full size.
        {"still moving, the target grown", 33'000, 6'000'000, 1},
    };
    for (const Case& c : cases) {
        RtcScreenScale scale;
        scale.setTarget(2'000'000, kFullHd30);
        // The second frame scales down.
        std::int64_t atMs = encode(scale, 2, 33'000, 1000);
        ASSERT_EQ(scale.divisor(), 2) << c.name;
        scale.setTarget(c.targetBps, kFullHd30);
        // Not within two seconds of scaling down, however cheap the frames.
        atMs = encode(scale, 45, c.fullBytes, atMs);
        EXPECT_EQ(scale.divisor(), 2) << c.name << " after 1.5 s";
        encode(scale, 45, c.fullBytes, atMs);
        EXPECT_EQ(scale.divisor(), c.divisor) << c.name << " after 3 s";
    }
}

}  // namespace
}  // namespace zembra
