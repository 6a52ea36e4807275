// Which blocks of a screen picture the encoder codes, frame after frame.

#include "platform/webrtc/rtc_screen_change_map.h"

#include <api/video/i420_buffer.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

namespace zembra {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
// In microseconds, like the times given to next(). The steps below need it to be longer than
// kSecond, since a block changed at `quiet` is still coded one second later.
constexpr std::int64_t kWindow = RtcScreenChangeMap::kCodedAfterChange.count();

// Filling the buffer matters because Create leaves the samples unset, and a stray difference
// between two pictures would count as a change.
rtc::scoped_refptr<webrtc::I420Buffer> picture(int width = 64, int height = 48)
{
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    return buffer;
}

// The blocks a map codes, as (column, row).
std::set<std::pair<int, int>> coded(const RtcScreenChangeMap& changes, const std::vector<std::uint8_t>& map)
{
    std::set<std::pair<int, int>> blocks;
    for (int row = 0; row < changes.rows(); ++row) {
        for (int column = 0; column < changes.columns(); ++column) {
            // The map runs row by row: in a 4-column picture, block (1, 2) is entry 2 * 4 + 1 = 9.
            if (map[std::size_t(row * changes.columns() + column)]) {
                blocks.insert({column, row});
            }
        }
    }
    return blocks;
}

using Blocks = std::set<std::pair<int, int>>;

TEST(ScreenChangeMap, CodesTheBlocksThatChangedAndForAWhileAfter)
{
    struct Step {
        std::int64_t atUs;
        // Changes the picture before it is given (null: the same picture again).
        std::function<void(webrtc::I420Buffer&)> change;
        bool sent;
        Blocks expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // XOR makes sure the sample changes, and a second use on the same sample restores it, which
    // the undo case relies on. Blocks are 16 pixels a side, so luma(17, 33) falls into column 17 /
    // 16 = 1 and row 33 / 16 = 2.
    auto luma = [](int x, int y) { return [=](webrtc::I420Buffer& p) { p.MutableDataY()[y * p.StrideY() + x] ^= 0x40; }; };
    // Chroma has half the resolution in both directions, so a block covers 8 × 8 samples: x = 31
    // gives column 31 / 8 = 3.
    auto chromaV = [](int x, int y) { return [=](webrtc::I420Buffer& p) { p.MutableDataV()[y * p.StrideV() + x] ^= 0x40; }; };
    // Every block of the 64×48 test picture: 4 × 3.
    Blocks all;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            all.insert({column, row});
        }
    }
    // After the first picture's window, one long still second in which nothing is coded.
    const std::int64_t quiet = kWindow + kSecond;
    // A window ends exactly kWindow after the change; one microsecond earlier the block is still
    // coded. In the unsent case the change is found again at quiet + 3 * kWindow, against the last
    // picture sent, so its window runs from there to quiet + 4 * kWindow. In the undo case the
    // first window ends just as the pixel goes back, so the block is coded only because of the
    // second change.
    const Case cases[] = {
        {"the first picture is coded whole for the window",
         {{0, nullptr, true, all}, {kWindow - 1, nullptr, true, all}, {kWindow, nullptr, true, {}}}},
        {"one changed pixel codes its block only, until the window after it",
         {{0, nullptr, true, all},
          {quiet, luma(17, 33), true, {{1, 2}}},
          {quiet + kWindow - 1, nullptr, true, {{1, 2}}},
          {quiet + kWindow, nullptr, true, {}}}},
        {"a chroma sample codes the block it lies in",
         {{0, nullptr, true, all}, {quiet, chromaV(31, 0), true, {{3, 0}}}}},
        {"changes add up over frames, each with its own window",
         {{0, nullptr, true, all},
          {quiet, luma(0, 0), true, {{0, 0}}},
          {quiet + kSecond, luma(63, 47), true, {{0, 0}, {3, 2}}},
          {quiet + kWindow, nullptr, true, {{3, 2}}}}},
        {"a picture that did not go out leaves its change to the next",
         {{0, nullptr, true, all},
          {quiet, luma(40, 20), false, {{2, 1}}},
          {quiet + 3 * kWindow, nullptr, true, {{2, 1}}},
          {quiet + 4 * kWindow, nullptr, true, {}}}},
        {"undoing a change is a change against what was sent",
         {{0, nullptr, true, all},
          {quiet, luma(5, 5), true, {{0, 0}}},
          {quiet + kWindow, luma(5, 5), true, {{0, 0}}}}},
    };
    for (const Case& c : cases) {
        RtcScreenChangeMap changes;
        auto current = picture();
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            const Step& step = c.steps[index];
            // Each step gives a new buffer, as a capture does.
            auto next = webrtc::I420Buffer::Copy(*current);
            if (step.change) {
                step.change(*next);
            }
            // Changes pile up in `current`, so a step without one gives equal content in a new
            // buffer.
            current = next;
            const std::vector<std::uint8_t>& map = changes.next(current, step.atUs);
            EXPECT_EQ(coded(changes, map), step.expected) << c.name << ", step " << index;
            EXPECT_EQ(changes.all(), step.expected == all) << c.name << ", step " << index;
            // Without sent() the picture compared against stays the older one, which keeps the
            // change of the unsent case pending.
            if (step.sent) {
                changes.sent();
            }
        }
    }
}

TEST(ScreenChangeMap, AKeyFrameOrANewSizeCodesEveryBlockAgain)
{
    RtcScreenChangeMap changes;
    auto still = picture();
    changes.next(still, 0);
    changes.sent();
    EXPECT_TRUE(coded(changes, changes.next(still, 3 * kWindow)).empty());
    changes.sent();
    // The map was just empty at this time, so the 12 blocks at 4 * kWindow - 1 come from the
    // window the key frame opens.
    changes.keyFrame(3 * kWindow);
    EXPECT_EQ(coded(changes, changes.next(still, 4 * kWindow - 1)).size(), 12u) << "4 × 3 blocks";
    EXPECT_TRUE(coded(changes, changes.next(still, 4 * kWindow)).empty());

    // Sizes that are not a whole number of blocks: the blocks at the edges count.
    const auto wider = picture(66, 50);
    const std::vector<std::uint8_t>& map = changes.next(wider, 5 * kWindow);
    EXPECT_EQ(changes.columns(), 5);
    EXPECT_EQ(changes.rows(), 4);
    EXPECT_TRUE(changes.all());
    EXPECT_EQ(map.size(), 20u);
    changes.sent();
    auto edge = webrtc::I420Buffer::Copy(*wider);
    // The last pixel, (65, 49), lies in the partial corner block: 65 / 16 = 4 and 49 / 16 = 3. By
    // 7 * kWindow the window opened at 5 * kWindow is over, so that block stands alone.
    edge->MutableDataY()[49 * edge->StrideY() + 65] = 200;
    EXPECT_EQ(coded(changes, changes.next(edge, 7 * kWindow)), (Blocks{{4, 3}}));
}

}  // namespace
}  // namespace zembra
