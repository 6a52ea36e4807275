/*
 * Checks that a notification with a given identity is shown once per 300 seconds, measured by a
 * clock that the tests move by hand. A delivery hands the deduplicator a coroutine that shows the
 * notification, and the deduplicator either runs it or suppresses it; the tests count the runs.
 * Further cases cover failed shows, the limit of 512 remembered identities and overlapping
 * deliveries, where the second caller waits for the running show and takes over if it fails.
 */
#include "app/services/desktop/chat_notification_deduplicator.h"

#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;

class ChatNotificationDeduplicatorTest : public ::testing::Test {
protected:
    // The clock reads `now` at each call, so adding to it moves time forward. `now` is initialized
    // after this member, so the clock must not be read during construction.
    ChatNotificationDeduplicator deduplicator{{.clock = [this] { return now; }}};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::vector<QString> shown;

    // The captures live in the lambda object and not in the coroutine frame, so the callable must
    // last until its task ends. The deliver helper ensures this by running the task to completion
    // within one expression.
    ChatNotificationDeduplicator::Show recordingShow(const QString& what)
    {
        return [this, what]() -> QCoro::Task<void> {
            shown.push_back(what);
            co_return;
        };
    }

    void deliver(const QString& identity, const QString& what = QStringLiteral("shown"))
    {
        test::runTask(deduplicator.deliver(identity, recordingShow(what)));
    }
};

struct WindowCase {
    const char* name;
    std::chrono::seconds second;  // after the first show
    bool showsAgain;
};

TEST_F(ChatNotificationDeduplicatorTest, RepeatsWithinTheWindowAreSuppressed)
{
    // The end of the window is exclusive: at 299 seconds a repeat is suppressed, at 300 it shows
    // again.
    const std::vector<WindowCase> cases{
        {"at once", 0s, false},
        {"a second before the window ends", 299s, false},
        {"when the window ends", 300s, true},
        {"long after", 3600s, true},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The deduplicator is shared by all cases and still remembers the earlier ones, so each
        // case needs an identity of its own.
        const QString identity = QString::fromLatin1(c.name);
        shown.clear();
        deliver(identity);
        now += c.second;
        deliver(identity);
        EXPECT_EQ(shown.size(), c.showsAgain ? 2u : 1u);
    }
}

TEST_F(ChatNotificationDeduplicatorTest, ASuppressedDeliveryDoesNotRenewTheTime)
{
    deliver(QStringLiteral("m"));
    // Shown at 0 s and suppressed at 200 s, the message comes again at 300 s. Had the suppressed
    // delivery renewed the time, it would be only 100 s old and the count would stay at 1.
    now += 200s;
    deliver(QStringLiteral("m"));
    now += 100s;
    deliver(QStringLiteral("m"));
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ChatNotificationDeduplicatorTest, EmptyIdentityAlwaysShows)
{
    // Both deliveries come at the same instant, so with any other identity the second would be
    // suppressed.
    deliver(QString());
    deliver(QString());
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ChatNotificationDeduplicatorTest, AFailedShowIsNotRemembered)
{
    // The unreachable co_return makes this lambda a coroutine, so the error arrives through the
    // awaited task instead of being thrown at the call.
    auto failing = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("Notification initialization failed"));
        co_return;
    };
    EXPECT_THROW(test::runTask(deduplicator.deliver(QStringLiteral("m"), failing)), StateError);
    // No time has passed, so this shows only if the failed attempt left no record.
    deliver(QStringLiteral("m"));
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ChatNotificationDeduplicatorTest, TheOldestIsForgottenPastTheLimit)
{
    for (int i = 0; i < ChatNotificationDeduplicator::maxRemembered; ++i) {
        deliver(QString::number(i));
    }
    EXPECT_EQ(deduplicator.rememberedCount(), 512);
    deliver(QStringLiteral("511"));
    EXPECT_EQ(shown.size(), 512u) << "still remembered";
    // The 513th identity pushes out "0", the oldest, so the count stays at 512.
    deliver(QStringLiteral("512"));
    EXPECT_EQ(deduplicator.rememberedCount(), 512);
    // This must come before "0" is delivered again: showing "0" stores it anew and would push out
    // "1".
    deliver(QStringLiteral("1"));
    EXPECT_EQ(shown.size(), 513u) << "the second oldest is still remembered";
    deliver(QStringLiteral("0"));
    EXPECT_EQ(shown.size(), 514u) << "the oldest was forgotten and shows again";
}

TEST_F(ChatNotificationDeduplicatorTest, ConcurrentDeliveriesShareOneShow)
{
    Completer<void> firstShow;
    int shows = 0;
    // Stays suspended until firstShow completes, which keeps the first delivery in progress while
    // the second arrives.
    auto slowShow = [&]() -> QCoro::Task<void> {
        ++shows;
        co_await firstShow;
    };
    bool firstDone = false;
    bool secondDone = false;
    // The task is moved into this coroutine's frame. A QCoro task starts at once and runs on when
    // its handle is discarded, so both deliveries proceed without being awaited here.
    auto track = [](QCoro::Task<void> task, bool& done) -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    track(deduplicator.deliver(QStringLiteral("m"), slowShow), firstDone);
    track(deduplicator.deliver(QStringLiteral("m"), slowShow), secondDone);
    // Lets the event loop run, so that a wrongly started second show would have happened before
    // the count is checked.
    test::spin(20ms);
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(secondDone) << "the second waits for the first";
    firstShow.complete();
    ASSERT_TRUE(test::waitUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(shows, 1);
}

TEST_F(ChatNotificationDeduplicatorTest, WhenTheSharedShowFailsTheWaiterShows)
{
    Completer<void> firstShow;
    std::vector<int> attempts;
    int next = 0;
    // Attempt 0 waits and will be made to fail; a later attempt finishes immediately.
    auto show = [&]() -> QCoro::Task<void> {
        const int attempt = next++;
        attempts.push_back(attempt);
        if (attempt == 0) {
            co_await firstShow;
        }
    };
    std::exception_ptr firstError;
    bool firstDone = false;
    bool secondDone = false;
    // The exception is caught so that the flag is set on failure too; it is kept only when the
    // caller passes a place for it.
    auto track = [](QCoro::Task<void> task, bool& done, std::exception_ptr* error) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            if (error) {
                *error = std::current_exception();
            }
        }
        done = true;
    };
    track(deduplicator.deliver(QStringLiteral("m"), show), firstDone, &firstError);
    track(deduplicator.deliver(QStringLiteral("m"), show), secondDone, nullptr);
    test::spin(20ms);
    firstShow.fail(StateError(QStringLiteral("Notification initialization failed")));
    ASSERT_TRUE(test::waitUntil([&] { return firstDone && secondDone; }));
    EXPECT_TRUE(firstError) << "the failure reaches the first caller";
    // The waiter runs its own show after the failure instead of inheriting the error.
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    // Only the successful second attempt is remembered.
    EXPECT_EQ(deduplicator.rememberedCount(), 1);
}

}  // namespace
}  // namespace zembra
