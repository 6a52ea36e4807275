#include "app/services/input/mouse_move_throttle.h"

#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The throttle's callbacks capture this object, so it must stay where it was built. Both members
// they use are declared before the throttle.
struct ThrottleFixture {
    TimePoint now = TimePoint(100s);
    std::vector<QPointF> sent;
    MouseMoveThrottle throttle{{.send = [this](QPointF p) { sent.push_back(p); }, .now = [this] { return now; }}};
};

TEST(MouseMoveThrottle, TwoHoversCloseTogetherSendOneMoveWithTheNewestPoint)
{
    ThrottleFixture f;
    f.throttle.move({0.1, 0.1});
    // Never from inside the event.
    EXPECT_TRUE(f.sent.empty());
    ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 1; }));
    f.now += 5ms;
    // Still waiting when the next point comes 5 ms later, so 0.2 is overwritten and never sent.
    f.throttle.move({0.2, 0.2});
    f.now += 5ms;
    f.throttle.move({0.3, 0.3});
    ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 2; }));
    // Gives a surplus third send time to show itself.
    test::spin(60ms);
    EXPECT_EQ(f.sent, (std::vector<QPointF>{{0.1, 0.1}, {0.3, 0.3}}));
}

TEST(MouseMoveThrottle, WaitsOutTheRestOfTheIntervalOnly)
{
    struct Case {
        std::chrono::milliseconds sinceLastMove;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {{0ms, 16ms}, {5ms, 11ms}, {10ms, 6ms}, {15ms, 1ms}, {16ms, 0ms}, {40ms, 0ms}};
    for (const Case& c : cases) {
        ThrottleFixture f;
        f.throttle.move({0.1, 0.1});
        // The first move waits for nothing.
        EXPECT_EQ(f.throttle.pendingDelay(), 0ms);
        ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 1; }));
        f.now += c.sinceLastMove;
        f.throttle.move({0.2, 0.2});
        EXPECT_EQ(f.throttle.pendingDelay(), c.delay) << c.sinceLastMove.count() << " ms after the last move";
        ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 2; }, 2s));
    }
}

TEST(MouseMoveThrottle, ABackwardClockStepDelaysAtMostOneInterval)
{
    ThrottleFixture f;
    f.throttle.move({0.1, 0.1});
    ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 1; }));
    f.now -= std::chrono::hours(3);
    f.throttle.move({0.4, 0.4});
    EXPECT_EQ(f.throttle.pendingDelay(), MouseMoveThrottle::interval);
    // A delay of hours would never come within a second.
    ASSERT_TRUE(test::waitUntil([&] { return f.sent.size() == 2; }, 1s));
    EXPECT_EQ(f.sent.back(), QPointF(0.4, 0.4));
}

TEST(MouseMoveThrottle, CancelDropsThePendingMove)
{
    ThrottleFixture f;
    f.throttle.move({0.1, 0.1});
    f.throttle.cancel();
    test::spin(60ms);
    EXPECT_TRUE(f.sent.empty());
}

}  // namespace
}  // namespace zembra
