/*
 * Checks the coroutine helpers: time-outs, a Completer that settles once, a chain that runs jobs
 * one after another, and the runTask helper itself. Small tasks return or throw after a delay, and
 * runTask drives them to their end and hands their result or exception to the test. The waits are
 * real time, so each limit is kept far from the delay it is compared with.
 */
#include "platform/async/async.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::Completer;
using zembra::TimeoutError;
using zembra::test::runTask;

namespace {

QCoro::Task<int> valueAfter(std::chrono::milliseconds wait, int value)
{
    co_await zembra::delay(wait);
    co_return value;
}

QCoro::Task<int> failAfter(std::chrono::milliseconds wait)
{
    co_await zembra::delay(wait);
    throw zembra::StateError(QStringLiteral("rotto"));
}

}  // namespace

TEST(Async, WithTimeoutPassesResultsAndErrorsThrough)
{
    EXPECT_EQ(runTask(zembra::withTimeout(valueAfter(10ms, 4), 1s)), 4);
    try {
        runTask(zembra::withTimeout(failAfter(10ms), 1s));
        FAIL() << "no error";
    } catch (const zembra::StateError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("Bad state: rotto"));
    }
}

TEST(Async, WithTimeoutFailsAtTheLimit)
{
    try {
        runTask(zembra::withTimeout(valueAfter(2s, 1), 50ms, QStringLiteral("lento")));
        FAIL() << "no time-out";
    } catch (const TimeoutError& error) {
        EXPECT_EQ(error.limit(), 50ms);
        EXPECT_EQ(error.text(), QStringLiteral("TimeoutException after 0:00:00.050000: lento"));
    }
}

TEST(Async, CompleterKeepsTheFirstOutcome)
{
    Completer<int> completer;
    EXPECT_TRUE(completer.complete(1));
    EXPECT_FALSE(completer.complete(2));
    EXPECT_FALSE(completer.fail(zembra::StateError(QStringLiteral("tardi"))));
    // The completer is passed by value and still yields the 1 set above, so copies share one
    // outcome.
    auto read = [](Completer<int> c) -> QCoro::Task<int> { co_return co_await c; };
    EXPECT_EQ(runTask(read(completer)), 1);

    Completer<void> timed;
    timed.failAfter(20ms);
    auto wait = [](Completer<void> c) -> QCoro::Task<void> { co_await c; };
    EXPECT_THROW(runTask(wait(timed)), TimeoutError);
}

TEST(Async, SerialChainRunsJobsInOrderAcrossFailures)
{
    zembra::SerialChain chain;
    std::vector<int> order;
    auto job = [&order](int id, std::chrono::milliseconds wait, bool fail) {
        // id, wait and fail live in this lambda object, not in the coroutine's frame, and are read
        // after the wait. The chain must therefore keep the job alive until its task ends.
        return [&order, id, wait, fail]() -> QCoro::Task<void> {
            order.push_back(id);
            co_await zembra::delay(wait);
            order.push_back(-id);
            if (fail) {
                throw zembra::StateError(QStringLiteral("job"));
            }
        };
    };
    auto first = chain.enqueue(job(1, 30ms, true));
    auto second = chain.enqueue(job(2, 5ms, false));
    auto third = chain.enqueue(job(3, 1ms, false));
    EXPECT_THROW(runTask(std::move(first)), zembra::StateError);
    runTask(std::move(third));
    runTask(chain.drain());
    // Job 1 waits longest, so overlapping jobs would have given 1, 2, 3, -3, -2, -1.
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

// A task that outlives its runTask must complete into nothing of a later call: without its own
// state, the first task's late end would be taken for the second's, which never ends in time.
TEST(RunTask, ATaskThatTimedOutCompletesIntoNothingLater)
{
    EXPECT_THROW(runTask(valueAfter(300ms, 1), 50ms), TimeoutError);
    EXPECT_THROW(runTask(valueAfter(3000ms, 2), 1000ms), TimeoutError);
    // The second task gives up at about 1050 ms and would end at about 3050 ms; spinning until
    // about 3250 ms lets that late end happen inside this test.
    zembra::test::spin(2200ms);
}
