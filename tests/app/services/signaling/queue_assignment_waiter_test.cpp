/*
 * Drives a QueueAssignmentWaiter by hand, without a backend and mostly without real time. A test
 * starts the waiter with a first reply, advances a manual clock until a heartbeat begins, and
 * settles that heartbeat through answer or fail. The waiter's timers and its now callback read the
 * same clock, so start times can be checked to the millisecond. Short real spins after each step
 * let suspended coroutines continue before anything is checked. The last test alone runs on the
 * default timers.
 */
#include "app/services/signaling/queue_assignment_waiter.h"
#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::Completer;
using zembra::HostHeartbeatResponse;
using zembra::QueueAssignment;
using zembra::QueueAssignmentWaiter;

namespace {

// Timers on a clock that moves only when the test says so.
class ManualTimers {
public:
    // Milliseconds since the start of the test; also the source of the waiter's now and of
    // startedAt.
    qint64 now = 0;

    QueueAssignmentWaiter::StartTimer factory()
    {
        return [this](std::chrono::milliseconds duration, std::function<void()> onExpiry) {
            auto timer = std::make_shared<Timer>(Timer{now + duration.count(), std::move(onExpiry)});
            _timers.push_back(timer);
            // The returned function cancels by setting a flag. It shares ownership of the timer,
            // so calling it after the timer has fired does no harm.
            return std::function<void()>([timer] { timer->cancelled = true; });
        };
    }

    // Moves the clock forward, firing every timer that falls due, in order.
    void advance(std::chrono::milliseconds by)
    {
        // Fixed up front because now moves with each timer that fires.
        const qint64 end = now + by.count();
        for (;;) {
            std::shared_ptr<Timer> next;
            for (const auto& timer : _timers) {
                // A timer due exactly at end fires, so advance(0ms) runs one started without
                // delay. With equal due times the strict comparison lets the one created first go
                // first.
                if (!timer->cancelled && !timer->fired && timer->due <= end && (!next || timer->due < next->due)) {
                    next = timer;
                }
            }
            if (!next) {
                break;
            }
            // The clock stands at the due time while the callback runs, so a heartbeat started
            // there records that time and new timers count from it.
            now = next->due;
            next->fired = true;
            next->onExpiry();
            // A callback may resume coroutines that start or cancel timers; the next round
            // searches the whole list again and so picks those up.
            zembra::test::spin(5ms);
        }
        now = end;
    }

    int pendingCount() const
    {
        return int(std::count_if(_timers.begin(), _timers.end(),
                                 [](const auto& t) { return !t->cancelled && !t->fired; }));
    }

private:
    struct Timer {
        qint64 due;
        std::function<void()> onExpiry;
        bool cancelled = false;
        bool fired = false;
    };
    // Finished timers stay in the list with their flags set. Shared pointers keep an entry in
    // place when a callback adds timers and the vector grows.
    std::vector<std::shared_ptr<Timer>> _timers;
};

HostHeartbeatResponse idleReply()
{
    return HostHeartbeatResponse{.hostId = "h1", .hostToken = "next"};
}

HostHeartbeatResponse assignedReply(const QString& sessionId, const QString& token)
{
    return HostHeartbeatResponse{.hostId = "h1", .hostToken = token, .assignedSessionId = sessionId};
}

class QueueWaiterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        waiter = std::make_unique<QueueAssignmentWaiter>(QueueAssignmentWaiter::Options{
            .heartbeat = [this]() -> QCoro::Task<HostHeartbeatResponse> {
                // Copies of a Completer share one result, so completing the copy in turns resumes
                // the heartbeat that waits here.
                Completer<HostHeartbeatResponse> reply;
                turns.push_back(reply);
                startedAt.push_back(timers.now);
                co_return co_await reply;
            },
            .onAssigned = [this](QueueAssignment assignment) -> QCoro::Task<void> {
                // Recorded before the optional failure, so an attempt that fails is visible too.
                assigned.push_back(assignment);
                if (failAssignment) {
                    throw zembra::StateError(QStringLiteral("avvio fallito"));
                }
                co_return;
            },
            .onError = [this](std::exception_ptr error) { errors.push_back(zembra::errorText(error)); },
            .startTimer = timers.factory(),
            .now = [this] { return std::chrono::milliseconds(timers.now); },
        });
    }

    // Settles the latest heartbeat, so at least one must have started. The spin takes real time
    // only; the manual clock stands still.
    void answer(const HostHeartbeatResponse& reply)
    {
        turns.back().complete(reply);
        zembra::test::spin(10ms);
    }

    void fail(const QString& message)
    {
        turns.back().fail(zembra::StateError(message));
        zembra::test::spin(10ms);
    }

    ManualTimers timers;
    std::vector<Completer<HostHeartbeatResponse>> turns;
    std::vector<qint64> startedAt;
    std::vector<QueueAssignment> assigned;
    std::vector<QString> errors;
    bool failAssignment = false;
    // Declared last and therefore destroyed first, while the timers and vectors its callbacks use
    // still exist.
    std::unique_ptr<QueueAssignmentWaiter> waiter;
};

}  // namespace

TEST_F(QueueWaiterTest, FirstReplyWithAnAssignmentHandsItOverAtOnce)
{
    waiter->start(assignedReply("s1", "tok"));
    zembra::test::spin(10ms);
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(assigned[0].hostToken, QStringLiteral("tok"));
    EXPECT_TRUE(waiter->isClosed());
    EXPECT_EQ(timers.pendingCount(), 0);
    timers.advance(60s);
    EXPECT_TRUE(turns.empty());
}

// The reply also carries a complete assignment, which shows that the shutdown request takes
// precedence.
TEST_F(QueueWaiterTest, FirstReplyAskingForShutdownClosesWithoutAHeartbeat)
{
    HostHeartbeatResponse reply = assignedReply("s1", "tok");
    reply.shutdownRequested = true;
    waiter->start(reply);
    EXPECT_TRUE(waiter->isClosed());
    EXPECT_EQ(timers.pendingCount(), 0);
    timers.advance(60s);
    EXPECT_TRUE(turns.empty());
    EXPECT_TRUE(assigned.empty());
}

TEST_F(QueueWaiterTest, HeartbeatsFollowFifteenSecondsAfterThePreviousStarted)
{
    // The first follows the reply that brought the receiver online at once.
    waiter->start(idleReply());
    // The first heartbeat also goes through a timer, one without delay, so it needs an advance to
    // fire.
    timers.advance(0ms);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(startedAt[0], 0);
    answer(idleReply());
    timers.advance(14'999ms);
    EXPECT_EQ(turns.size(), 1u);
    timers.advance(1ms);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(startedAt[1], 15'000);

    // A heartbeat the backend held for 4 s leaves 11 s of the interval.
    timers.advance(4s);
    answer(idleReply());
    timers.advance(10'999ms);
    EXPECT_EQ(turns.size(), 2u);
    timers.advance(1ms);
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(startedAt[2], 30'000);

    // One held for the whole interval or longer is followed at once.
    timers.advance(16s);
    answer(idleReply());
    timers.advance(0ms);
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(startedAt[3], 46'000);

    // A failed heartbeat is reported and waits the whole interval, however long it took.
    timers.advance(20s);
    fail(QStringLiteral("rete"));
    EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("Bad state: rete")});
    timers.advance(14'999ms);
    EXPECT_EQ(turns.size(), 4u);
    timers.advance(1ms);
    ASSERT_EQ(turns.size(), 5u);
    EXPECT_EQ(startedAt[4], 81'000);
    // No timer is pending while a heartbeat is open; the next one is set when it ends.
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(QueueWaiterTest, NewHintPollsAtOnceAndRestartsThePause)
{
    waiter->start(idleReply());
    timers.advance(0ms);
    answer(idleReply());
    timers.advance(5s);
    waiter->hint(QStringLiteral("s7"));
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(startedAt[1], 5'000);
    // The hint cancelled the timer due at 15,000. The next heartbeat is due at 5,000 + 15,000 =
    // 20,000 instead.
    EXPECT_EQ(timers.pendingCount(), 0);
    answer(idleReply());

    // A repeated hint and an empty one are ignored, and neither moves the timer already running.
    waiter->hint(QStringLiteral("s7"));
    waiter->hint(QString());
    EXPECT_EQ(turns.size(), 2u);
    timers.advance(14'999ms);
    EXPECT_EQ(turns.size(), 2u);
    timers.advance(1ms);
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(startedAt[2], 20'000);
}

TEST_F(QueueWaiterTest, HintDuringATurnStartsNoSecondTurn)
{
    waiter->start(idleReply());
    timers.advance(15s);
    ASSERT_EQ(turns.size(), 1u);
    // The hint is remembered although it starts nothing, so the same one after the answer is no
    // longer new.
    waiter->hint(QStringLiteral("s7"));
    EXPECT_EQ(turns.size(), 1u);
    answer(idleReply());
    waiter->hint(QStringLiteral("s7"));
    EXPECT_EQ(turns.size(), 1u);
    // The heartbeat was open for the whole 15 s, so this timer has no delay left; it stays pending
    // until the clock is advanced.
    EXPECT_EQ(timers.pendingCount(), 1);
}

TEST_F(QueueWaiterTest, NothingHappensAfterClose)
{
    waiter->start(idleReply());
    timers.advance(15s);
    ASSERT_EQ(turns.size(), 1u);
    // Closing does not end the open heartbeat. Its answer still arrives and must be dropped, even
    // with an assignment in it.
    waiter->close();
    answer(assignedReply("s1", "tok"));
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(timers.pendingCount(), 0);

    waiter->hint(QStringLiteral("s2"));
    timers.advance(60s);
    EXPECT_EQ(turns.size(), 1u);
}

TEST_F(QueueWaiterTest, FailureOfATurnAbandonedByCloseIsNotReported)
{
    waiter->start(idleReply());
    timers.advance(15s);
    waiter->close();
    fail(QStringLiteral("rete"));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(QueueWaiterTest, AssignmentWithoutTokenIsIgnored)
{
    // Without a token the reply counts as idle, and the first heartbeat follows at once.
    waiter->start(assignedReply("s1", ""));
    EXPECT_FALSE(waiter->isClosed());
    EXPECT_TRUE(assigned.empty());
    timers.advance(0ms);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(startedAt[0], 0);
}

TEST_F(QueueWaiterTest, OnlyTheFirstAssignmentIsHandedOver)
{
    waiter->start(idleReply());
    timers.advance(15s);
    answer(assignedReply("s1", "tok1"));
    // The waiter closed itself on the first assignment, so both other ways in are now without
    // effect.
    waiter->accept(QueueAssignment{.sessionId = "s2", .hostToken = "tok2"});
    waiter->acceptHeartbeat(assignedReply("s3", "tok3"));
    zembra::test::spin(10ms);
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(QueueWaiterTest, FailedHandOverIsReportedAndTheWaiterStaysClosed)
{
    failAssignment = true;
    waiter->start(assignedReply("s1", "tok"));
    zembra::test::spin(10ms);
    EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("Bad state: avvio fallito")});
    // It closes before the outcome is known, and a failed hand-over does not reopen it or lead to
    // a retry.
    EXPECT_TRUE(waiter->isClosed());
    timers.advance(60s);
    EXPECT_TRUE(turns.empty());
}

TEST(QueueAssignmentWaiter, DefaultTimerRunsTheNextTurnAndCloseCancelsIt)
{
    int heartbeats = 0;
    QueueAssignmentWaiter waiter({
        .heartbeat = [&]() -> QCoro::Task<HostHeartbeatResponse> {
            ++heartbeats;
            co_return idleReply();
        },
        .onAssigned = [](QueueAssignment) -> QCoro::Task<void> { co_return; },
        .onError = [](std::exception_ptr) {},
        .interval = 50ms,
    });
    waiter.start(idleReply());
    // The second heartbeat proves that the default timer fired after the first. The 200 ms after
    // close cover four intervals in which none may start.
    ASSERT_TRUE(zembra::test::waitUntil([&] { return heartbeats >= 2; }, 2s));
    waiter.close();
    const int seen = heartbeats;
    zembra::test::spin(200ms);
    EXPECT_EQ(heartbeats, seen);
}
