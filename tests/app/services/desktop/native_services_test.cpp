/*
 * Exercises desktop services that answer without doing native work, and the order in which the
 * wallpaper controller runs its steps. The bootstrap reports fixed messages, the temporary service
 * removal simply completes, and the push registration only counts its disposals. The wallpaper
 * controller starts a step once the previous one has ended, and a failure goes to the caller who
 * asked for that step without stopping the later ones.
 */
#include "app/services/desktop/chat_push_registration.h"
#include "app/services/desktop/desktop_wallpaper.h"
#include "app/services/desktop/native_service_bootstrap.h"
#include "app/services/desktop/windows_qs_lifecycle.h"
#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

using test::runTask;

TEST(NativeServiceBootstrap, AnswersNotAvailableEveryTime)
{
    NativeServiceBootstrap bootstrap;
    // Disposing before first use must be harmless and must not change the answers that follow.
    runTask(bootstrap.dispose());
    runTask(bootstrap.disposeUserWorker());
    for (int i = 0; i < 3; ++i) {
        const NativeBootstrapResult service = runTask(bootstrap.ensureReady());
        EXPECT_FALSE(service.ok);
        EXPECT_EQ(service.message, QStringLiteral("Bootstrap automatico disponibile solo su Windows."));
        EXPECT_EQ(service.detail, std::nullopt);
        const NativeBootstrapResult worker = runTask(bootstrap.ensureUserWorkerReady());
        EXPECT_FALSE(worker.ok);
        EXPECT_EQ(worker.message, QStringLiteral("Cattura nativa disponibile solo su Windows."));
        EXPECT_EQ(worker.detail, std::nullopt);
    }
    runTask(bootstrap.dispose());
    runTask(bootstrap.dispose());
    runTask(bootstrap.disposeUserWorker());
}

TEST(WindowsQsLifecycle, RemovingTheTemporaryServiceCompletesAtOnce)
{
    WindowsQsLifecycle lifecycle;
    // The short limit makes the test fail if the removal waits for anything.
    EXPECT_NO_THROW(runTask(lifecycle.removeTemporaryService(), std::chrono::milliseconds(500)));
}

TEST(ChatPushRegistration, DisposeCountsAttemptsAndClearsTheRegistration)
{
    ChatPushRegistration registration;
    EXPECT_EQ(registration.attempt(), 0);
    runTask(registration.onChatGenerationChanged(QStringLiteral("gen-1")));
    EXPECT_FALSE(registration.isRegistered());
    runTask(registration.dispose());
    runTask(registration.dispose());
    // Each of the two disposals adds one, even though the second had nothing left to clear; the
    // generation change added none.
    EXPECT_EQ(registration.attempt(), 2);
    EXPECT_FALSE(registration.isRegistered());
}

TEST(DesktopWallpaper, DefaultStepsDoNothingAndComplete)
{
    // Without an applyStep option there is nothing to run, yet the returned tasks must still
    // complete.
    DesktopWallpaperController controller;
    runTask(controller.setSuppressed(true));
    runTask(controller.setSuppressed(false));
    runTask(controller.dispose());
}

TEST(DesktopWallpaper, StepsRunInOrderAndAFailureReachesOnlyItsCaller)
{
    QStringList log;
    Completer<void> firstMayEnd;
    DesktopWallpaperController controller({.applyStep = [&](bool suppressed) -> QCoro::Task<void> {
        log.append(QStringLiteral("start %1").arg(suppressed));
        // Only the first step finds a single entry in the log, so it alone waits and then fails.
        if (log.size() == 1) {
            co_await firstMayEnd;
            log.append(QStringLiteral("end 1"));
            throw PlatformError(QStringLiteral("wallpaper"), QStringLiteral("refused"));
        }
        // The number is the log's size before this entry. The second step finds "start 1", "end 1"
        // and its own "start 0", hence "end 3"; the third finds five entries.
        log.append(QStringLiteral("end %1").arg(log.size()));
    }});

    // All three tasks are requested before any step can end, so the later two have to queue.
    auto first = controller.setSuppressed(true);
    auto second = controller.setSuppressed(false);
    // Disposing runs a last step with suppression off, which the log shows as the second "start
    // 0".
    auto last = controller.dispose();
    test::spin(std::chrono::milliseconds(30));
    // The later steps wait for the first one to end.
    EXPECT_EQ(log, QStringList{QStringLiteral("start 1")});

    firstMayEnd.complete();
    // The error surfaces in the first task alone; the two queued behind it run normally.
    EXPECT_THROW(runTask(std::move(first)), PlatformError);
    EXPECT_NO_THROW(runTask(std::move(second)));
    EXPECT_NO_THROW(runTask(std::move(last)));
    EXPECT_EQ(log, (QStringList{QStringLiteral("start 1"), QStringLiteral("end 1"), QStringLiteral("start 0"),
                                QStringLiteral("end 3"), QStringLiteral("start 0"), QStringLiteral("end 5")}));
}

}  // namespace
}  // namespace zembra
