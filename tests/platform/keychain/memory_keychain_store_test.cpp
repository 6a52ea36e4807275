#include "platform/errors/errors.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using zembra::test::runTask;

TEST(MemoryKeychainStore, ReadsWritesAndDeletesTexts)
{
    zembra::MemoryKeychainStore store;
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
    runTask(store.write(QStringLiteral("k"), QStringLiteral("uno")));
    // A second write to the same key replaces the first value.
    runTask(store.write(QStringLiteral("k"), QStringLiteral("due")));
    runTask(store.write(QStringLiteral("vuoto"), QString()));
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), QStringLiteral("due"));
    // An empty value is stored as such, not confused with a missing one.
    EXPECT_EQ(runTask(store.read(QStringLiteral("vuoto"))), QString());
    runTask(store.remove(QStringLiteral("k")));
    // Removing a key that was never written is no error, so callers need not read first.
    runTask(store.remove(QStringLiteral("mai-scritto")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
}

TEST(FailingKeychainStore, FailsEveryOperationWithItsError)
{
    zembra::FailingKeychainStore store(QStringLiteral("NoBackendAvailable"), QStringLiteral("nessun portachiavi"));
    // Generic because the tasks differ in type: read() yields a value, write() and remove() do
    // not.
    const auto expectFailure = [](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const zembra::PlatformError& error) {
            // Code and message must arrive exactly as given to the constructor.
            EXPECT_EQ(error.code(), QStringLiteral("NoBackendAvailable"));
            EXPECT_EQ(error.message(), QStringLiteral("nessun portachiavi"));
        }
    };
    expectFailure(store.read(QStringLiteral("k")));
    expectFailure(store.write(QStringLiteral("k"), QStringLiteral("v")));
    expectFailure(store.remove(QStringLiteral("k")));
}
