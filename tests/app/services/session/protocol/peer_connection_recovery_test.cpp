#include "app/services/session/protocol/peer_connection_recovery.h"
#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using test::ManualTimers;

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class RecoveryTest : public ::testing::Test {
protected:
    std::unique_ptr<PeerConnectionRecovery> makeRecovery(bool withRetry = true)
    {
        PeerConnectionRecovery::Options options{.onTimeout = [this] { timeouts.push_back(timers.now); }};
        if (withRetry) {
            options.retry = [this]() -> QCoro::Task<void> { return attempt(); };
        }
        options.timers = timers.source();
        return std::make_unique<PeerConnectionRecovery>(std::move(options));
    }

    // One recovery attempt: it starts now and ends when the test completes `running`.
    QCoro::Task<void> attempt()
    {
        attemptStarts.push_back(timers.now);
        running = Completer<void>();
        Completer<void> mine = running;
        co_await mine;
    }

    void finishAttempt()
    {
        running.complete();
        ManualTimers::settle();
    }

    ManualTimers timers;
    std::vector<milliseconds> attemptStarts;
    std::vector<milliseconds> timeouts;
    Completer<void> running;
};

TEST_F(RecoveryTest, FirstAttemptAfterOneSecondThenFiveSecondsAfterEachEnds)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(999ms);
    EXPECT_TRUE(attemptStarts.empty());
    timers.advanceTo(1000ms);
    EXPECT_EQ(attemptStarts, std::vector<milliseconds>{1000ms});

    // The attempt lasts 3 s: the next one starts 5 s after it ended, not after it began.
    timers.advanceTo(4000ms);
    finishAttempt();
    timers.advanceTo(8999ms);
    EXPECT_EQ(attemptStarts.size(), 1u);
    timers.advanceTo(9000ms);
    EXPECT_EQ(attemptStarts, (std::vector<milliseconds>{1000ms, 9000ms}));
    finishAttempt();
    timers.advanceTo(14000ms);
    EXPECT_EQ(attemptStarts.back(), 14000ms);
    EXPECT_TRUE(timeouts.empty());
}

TEST_F(RecoveryTest, DeadlineEndsTheRecoveryEvenDuringAnAttempt)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(1000ms);
    timers.advanceTo(119999ms);
    EXPECT_TRUE(timeouts.empty());
    timers.advanceTo(120000ms);
    EXPECT_EQ(timeouts, std::vector<milliseconds>{120000ms});
    EXPECT_FALSE(recovery->isRecovering());

    // The running attempt ends later and schedules nothing.
    finishAttempt();
    EXPECT_EQ(timers.pending(), 0);
    timers.advanceTo(300000ms);
    EXPECT_EQ(attemptStarts.size(), 1u);
    EXPECT_EQ(timeouts.size(), 1u);
}

TEST_F(RecoveryTest, FailingAttemptsAreLoggedAndTheScheduleGoesOn)
{
    int calls = 0;
    PeerConnectionRecovery recovery({.onTimeout = [this] { timeouts.push_back(timers.now); },
                                     .retry = [&]() -> QCoro::Task<void> {
                                         ++calls;
                                         attemptStarts.push_back(timers.now);
                                         throw StateError(QStringLiteral("ICE restart offer has no SDP"));
                                         co_return;
                                     },
                                     .timers = timers.source()});
    recovery.begin();
    timers.advanceTo(11000ms);
    EXPECT_EQ(attemptStarts, (std::vector<milliseconds>{1000ms, 6000ms, 11000ms}));
    timers.advanceTo(120000ms);
    EXPECT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(calls, 24);
}

TEST_F(RecoveryTest, RecoveredAndBeginAgainStartANewDeadline)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(1000ms);
    finishAttempt();
    timers.advanceTo(30000ms);
    const std::size_t before = attemptStarts.size();
    recovery->recovered();
    EXPECT_FALSE(recovery->isRecovering());
    EXPECT_EQ(timers.pending(), 0);
    // The attempt that was running ends after the recovery and schedules nothing.
    finishAttempt();
    EXPECT_EQ(timers.pending(), 0);

    recovery->begin();
    timers.advanceTo(31000ms);
    EXPECT_EQ(attemptStarts.size(), before + 1);
    EXPECT_EQ(attemptStarts.back(), 31000ms);
    finishAttempt();
    timers.advanceTo(149999ms);
    EXPECT_TRUE(timeouts.empty());
    timers.advanceTo(150000ms);
    EXPECT_EQ(timeouts, std::vector<milliseconds>{150000ms});
}

TEST_F(RecoveryTest, AnAttemptStillRunningFromAnEndedRecoveryDefersTheNewOne)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(1000ms);
    recovery->recovered();
    recovery->begin();
    // The new recovery's first slot finds the old attempt running and waits 5 s more.
    timers.advanceTo(2000ms);
    EXPECT_EQ(attemptStarts.size(), 1u);
    finishAttempt();
    timers.advanceTo(7000ms);
    EXPECT_EQ(attemptStarts, (std::vector<milliseconds>{1000ms, 7000ms}));
}

TEST_F(RecoveryTest, SecondBeginDuringARecoveryChangesNothing)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(500ms);
    const int created = timers.created;
    recovery->begin();
    EXPECT_EQ(timers.created, created);
    timers.advanceTo(1000ms);
    EXPECT_EQ(attemptStarts.size(), 1u);
    finishAttempt();
    timers.advanceTo(120000ms);
    EXPECT_EQ(timeouts, std::vector<milliseconds>{120000ms});
}

TEST_F(RecoveryTest, AfterDisposeBeginDoesNothing)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(1000ms);
    recovery->dispose();
    EXPECT_TRUE(recovery->isDisposed());
    finishAttempt();
    recovery->begin();
    EXPECT_FALSE(recovery->isRecovering());
    timers.advanceTo(500000ms);
    EXPECT_EQ(attemptStarts.size(), 1u);
    EXPECT_TRUE(timeouts.empty());
}

TEST_F(RecoveryTest, WithoutRetryOnlyTheDeadlineRuns)
{
    auto recovery = makeRecovery(false);
    recovery->begin();
    EXPECT_EQ(timers.pending(), 1);
    timers.advanceTo(120000ms);
    EXPECT_EQ(timeouts, std::vector<milliseconds>{120000ms});
    EXPECT_TRUE(attemptStarts.empty());
}

TEST_F(RecoveryTest, DestroyedDuringAnAttemptIsSafe)
{
    auto recovery = makeRecovery();
    recovery->begin();
    timers.advanceTo(1000ms);
    recovery.reset();
    finishAttempt();
    EXPECT_EQ(attemptStarts.size(), 1u);
}

TEST(RecoveryQtTimers, FireOnTheEventLoopAndStopWhenCancelled)
{
    auto source = qtRecoveryTimerSource();
    int fired = 0;
    auto kept = source(20ms, [&] { ++fired; });
    auto cancelled = source(20ms, [&] { fired += 100; });
    cancelled->cancel();
    {
        auto dropped = source(20ms, [&] { fired += 1000; });
    }
    EXPECT_TRUE(test::waitUntil([&] { return fired > 0; }, 2s));
    test::spin(60ms);
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace zembra
