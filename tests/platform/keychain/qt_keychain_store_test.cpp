/*
 * Tests the real keychain store by running one test in two roles, told apart by an environment
 * variable. The parent prepares a temporary home, starts its own executable under a new session
 * bus and waits; the child does the reads, writes and removals. Afterwards the parent searches the
 * files left in that home for the secret.
 */
#include "platform/errors/errors.h"
#include "platform/keychain/qt_keychain_store.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::test::runTask;

namespace {

// Set in the copy of this test that runs on its own session bus with an unlocked gnome-keyring.
constexpr const char* childMarker = "ZEMBRA_KEYRING_TEST_CHILD";

// A secret that must never show up in a plain file.
const QString secret = QStringLiteral("segreto-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

}  // namespace

// The real keychain: this test runs itself again under a private session bus with a fresh
// gnome-keyring (HOME in a temporary folder), so the user's own keychain is never touched.
TEST(QtKeychainStore, KeepsTextsInTheSecretServiceAndNowhereElse)
{
    // The child's role. Its `return` below also stops the recursion: without it each child would
    // start another one.
    if (qEnvironmentVariableIsSet(childMarker)) {
        zembra::QtKeychainStore store({.service = QStringLiteral("it.zembra.test.") + QUuid::createUuid().toString()});
        const QString key = QStringLiteral("zembra.deviceToken");
        // Each call gets 20 seconds, since the first may have to wait for the service to start.
        EXPECT_EQ(runTask(store.read(key), 20s), std::nullopt);
        runTask(store.write(key, QStringLiteral("primo")), 20s);
        runTask(store.write(key, qEnvironmentVariable("ZEMBRA_KEYRING_SECRET")), 20s);
        EXPECT_EQ(runTask(store.read(key), 20s), qEnvironmentVariable("ZEMBRA_KEYRING_SECRET"));
        runTask(store.remove(key), 20s);
        EXPECT_EQ(runTask(store.read(key), 20s), std::nullopt);
        runTask(store.remove(QStringLiteral("zembra.mai-scritto")), 20s);
        // Written last and left in place on purpose. With every item removed, the parent's search
        // for the secret in the files would prove nothing.
        runTask(store.write(QStringLiteral("zembra.deviceId"), qEnvironmentVariable("ZEMBRA_KEYRING_SECRET")), 20s);
        return;
    }

    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString keyringDaemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (dbusRunSession.isEmpty() || keyringDaemon.isEmpty()) {
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-run-session is not installed: the keychain test needs both";
    }

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // All four folders move under the temporary home, because the XDG variables take precedence
    // over HOME and could still point to the user's own data.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    // The inherited address leads to the user's own session bus; dbus-run-session provides the
    // child with a new one.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QString::fromLatin1(childMarker), QStringLiteral("1"));
    environment.insert(QStringLiteral("ZEMBRA_KEYRING_SECRET"), secret);
    QDir(home.path()).mkpath(QStringLiteral("run"));
    // A runtime folder has to belong to its user alone, with no access for others.
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner);

    QProcess child;
    child.setProcessEnvironment(environment);
    // Errors and normal output end up in one text, which the checks below print when the child
    // fails.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The argument after the `sh -c` script becomes `$0`, here the path of this executable, so it
    // needs no quoting inside the script. printf sends the password without a line break, and `&&`
    // keeps the test from running if the daemon does not start.
    child.start(dbusRunSession,
                {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                "exec \"$0\" --gtest_filter=QtKeychainStore.KeepsTextsInTheSecretServiceAndNowhereElse"),
                 QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForFinished(60'000)) << "the keychain test did not end";
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough, as a skipped test gives it too. This line requires that one
    // test really ran and passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    // The items went to the keyring daemon's own store.
    EXPECT_FALSE(QDir(home.path() + QStringLiteral("/.local/share/keyrings"))
                     .entryList({QStringLiteral("*.keyring")}, QDir::Files)
                     .isEmpty());

    // The keyring file is encrypted, and there is no plain-file fallback.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Covers hidden files and all subfolders, so a fallback file would be found wherever in this
    // home it was written.
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(file.readAll().contains(secret.toUtf8())) << file.fileName().toStdString();
        }
    }
}
