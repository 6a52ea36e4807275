/*
 * Checks the pure functions that turn local pointer and wheel input into what the remote side
 * receives. Positions are fractions from 0 to 1 on both axes: the first test removes the bars
 * around an image that keeps its ratio, the second adds relative movement on the same scale. A
 * mask of buttons shrinks to one number and a wheel event to one vertical distance. The tests
 * share no state.
 */
#include "app/services/input/remote_pointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zembra {
namespace {

TEST(NormalizeContainedVideoPointer, MapsIntoTheLetterBoxedImage)
{
    const double wide = 16.0 / 9.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        QPointF point;
        QSizeF size;
        bool clamp;
        double ratio;
        std::optional<QPointF> expected;
    };
    // A 500 high image is 500 × 16/9 = 888.9 wide, which leaves 111.1 of the 1000 to split between
    // two bars.
    const double bar = (1000 - 500 * wide) / 2;  // 55.6 beside a 16:9 image in 1000 × 500
    const Case cases[] = {
        {"left edge of a pillar-boxed image", {bar, 250}, {1000, 500}, false, wide, QPointF(0, 0.5)},
        {"centre", {500, 250}, {1000, 500}, false, wide, QPointF(0.5, 0.5)},
        {"right edge counts as inside", {1000 - bar, 500}, {1000, 500}, false, wide, QPointF(1, 1)},
        {"on the bar without clamping", {10, 250}, {1000, 500}, false, wide, std::nullopt},
        {"on the bar with clamping", {10, 250}, {1000, 500}, true, wide, QPointF(0, 0.5)},
        // A wide image in a tall box is letter-boxed top and bottom.
        {"top bar of a letter-boxed image", {250, 0}, {500, 1000}, false, wide, std::nullopt},
        {"top bar clamped", {250, 0}, {500, 1000}, true, wide, QPointF(0.5, 0)},
        {"far outside clamped", {-400, 5000}, {500, 1000}, true, wide, QPointF(0, 1)},
        {"zero width", {1, 1}, {0, 100}, true, wide, std::nullopt},
        {"zero height", {1, 1}, {100, 0}, true, wide, std::nullopt},
        {"ratio zero", {1, 1}, {100, 100}, true, 0, std::nullopt},
        {"ratio negative", {1, 1}, {100, 100}, true, -1, std::nullopt},
        {"ratio NaN", {1, 1}, {100, 100}, true, nan, std::nullopt},
        {"ratio infinite", {1, 1}, {100, 100}, true, inf, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QPointF> result = normalizeContainedVideoPointer(c.point, c.size, c.clamp, c.ratio);
        // Has to be fatal: the checks below dereference both optionals, and the expected one is
        // empty in the rejected cases.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_NEAR(result->x(), c.expected->x(), 1e-9);
            EXPECT_NEAR(result->y(), c.expected->y(), 1e-9);
        }
    }
}

TEST(MoveVirtualPointer, MovesWithGainOverTheWholeSurfaceAndStopsAtTheEdges)
{
    // The step is delta / surface × 1.6: here 0.5 + 100 / 1000 × 1.6 = 0.66, and for y below 0.5 -
    // 50 / 500 × 1.6 = 0.34.
    EXPECT_NEAR(moveVirtualPointer({0.5, 0.5}, {100, 0}, {1000, 500}).x(), 0.66, 1e-9);
    EXPECT_NEAR(moveVirtualPointer({0.5, 0.5}, {0, -50}, {1000, 500}).y(), 0.34, 1e-9);
    EXPECT_EQ(moveVirtualPointer({0.9, 0.1}, {1000, -1000}, {1000, 500}), QPointF(1, 0));
    // A surface without width gives no scale, so the point comes back unchanged on both axes,
    // although the height is usable.
    EXPECT_EQ(moveVirtualPointer({0.3, 0.4}, {10, 10}, {0, 500}), QPointF(0.3, 0.4));
}

TEST(RemotePointerButton, SecondaryBeforeMiddleBeforePrimary)
{
    EXPECT_EQ(remotePointerButton(Qt::LeftButton), 0);
    EXPECT_EQ(remotePointerButton(Qt::RightButton), 2);
    EXPECT_EQ(remotePointerButton(Qt::LeftButton | Qt::RightButton), 2);
    EXPECT_EQ(remotePointerButton(Qt::MiddleButton | Qt::RightButton), 2);
    // The receiver's injector takes 1 as its middle button.
    EXPECT_EQ(remotePointerButton(Qt::MiddleButton), 1);
    EXPECT_EQ(remotePointerButton(Qt::MiddleButton | Qt::LeftButton), 1);
    // A button with no number of its own falls back to 0, the same as the left button.
    EXPECT_EQ(remotePointerButton(Qt::BackButton), 0);
}

TEST(RemoteWheelDelta, LogicalPixelsPositiveDownward)
{
    // One notch toward the user scrolls three lines down.
    EXPECT_DOUBLE_EQ(remoteWheelDelta({}, {0, -120}, 3), 60);
    EXPECT_DOUBLE_EQ(remoteWheelDelta({}, {0, 120}, 3), -60);
    EXPECT_DOUBLE_EQ(remoteWheelDelta({}, {0, 60}, 1), -10);
    // Pixel deltas (trackpads) pass as they are, sign turned.
    EXPECT_DOUBLE_EQ(remoteWheelDelta({0, -37}, {0, -120}, 3), 37);
    // Horizontal scrolling has no vertical part.
    EXPECT_DOUBLE_EQ(remoteWheelDelta({}, {120, 0}, 3), 0);
}

}  // namespace
}  // namespace zembra
