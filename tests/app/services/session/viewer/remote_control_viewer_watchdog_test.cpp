#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/session/viewer/remote_control_viewer_watchdog.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

using Action = TurnDecoderWatchdog::Action;

std::vector<Json> inbound(std::int64_t decoded, std::optional<std::int64_t> received, std::int64_t freezes = 0)
{
    Json report{{"id", "IT01V"}, {"type", "inbound-rtp"}, {"kind", "video"}, {"framesDecoded", decoded},
                {"freezeCount", freezes}};
    if (received) {
        report["framesReceived"] = *received;
    }
    return {Json{{"id", "IT01A"}, {"type", "inbound-rtp"}, {"kind", "audio"}, {"framesDecoded", 0}}, report};
}

TEST(TurnDecoderWatchdog, AdaptsOnTheThirdStalledPollAndFallsBackFromTheNinth)
{
    TurnDecoderWatchdog watchdog;
    EXPECT_EQ(watchdog.observe(inbound(100, 100)), Action::none);
    std::vector<Action> actions;
    for (int poll = 1; poll <= 10; ++poll) {
        actions.push_back(watchdog.observe(inbound(100, 100 + poll * 10)));
    }
    const std::vector<Action> expected = {Action::none, Action::none, Action::requestAdaptation, Action::none,
                                          Action::none, Action::none, Action::none, Action::none,
                                          Action::requestFallback, Action::requestFallback};
    EXPECT_EQ(actions, expected);
}

TEST(TurnDecoderWatchdog, OnlyUndecodedArrivalsCountAsStalled)
{
    struct Case {
        const char* name;
        std::vector<std::vector<Json>> polls;
        int stalled;
    };
    const std::vector<Case> cases = {
        {"decoding goes on", {inbound(1, 1), inbound(5, 5), inbound(9, 9)}, 0},
        {"nothing arrives either", {inbound(1, 1), inbound(1, 1), inbound(1, 1)}, 0},
        {"freezes grow", {inbound(1, 1, 0), inbound(1, 1, 1), inbound(1, 1, 2)}, 2},
        {"received missing counts as decoded", {inbound(1, std::nullopt), inbound(1, std::nullopt)}, 0},
        {"a decoded frame resets", {inbound(1, 1), inbound(1, 5), inbound(1, 9), inbound(2, 12)}, 0},
        {"no video report keeps the count", {inbound(1, 1), inbound(1, 5), {}}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TurnDecoderWatchdog watchdog;
        for (const auto& poll : testCase.polls) {
            watchdog.observe(poll);
        }
        EXPECT_EQ(watchdog.stalledPolls(), testCase.stalled);
    }
}

TEST(TurnDecoderWatchdog, ResetForgetsTheSample)
{
    TurnDecoderWatchdog watchdog;
    watchdog.observe(inbound(1, 1));
    watchdog.observe(inbound(1, 5));
    watchdog.reset();
    EXPECT_FALSE(watchdog.sample().has_value());
    EXPECT_EQ(watchdog.observe(inbound(1, 9)), Action::none);
    EXPECT_EQ(watchdog.stalledPolls(), 0);
}

TEST(ReverseFrames, BufferedAmountLimitIsInclusive)
{
    EXPECT_TRUE(reverseFrameFits(0));
    EXPECT_TRUE(reverseFrameFits(500000));
    EXPECT_FALSE(reverseFrameFits(500001));
}

}  // namespace
}  // namespace zembra
