/*
 * Checks how an installation gets and keeps its identifier: getDeviceId is a coroutine that
 * returns the string stored under "zembra.trustedDeviceId" in the Preferences it is given, or
 * stores a new one when that string is absent or empty. A test prepares the preferences, drives
 * the coroutine to its end with runTask, then compares the result with what the preferences hold.
 * Preferences files sit in temporary folders, so tests share no state.
 */
#include "app/services/cloud/zembra_trusted_device_identity.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::Preferences;
using zembra::ZembraTrustedDeviceIdentity;
using zembra::test::runTask;

namespace {

class TrustedDeviceIdentity : public ::testing::Test {
protected:
    // Nothing here creates the "zembra" subfolder, so a first store has to make it. The failure
    // test relies on this by putting a plain file in its place.
    QString preferencesFile() const { return folder.filePath(QStringLiteral("zembra/preferences.json")); }

    QTemporaryDir folder;
};

}  // namespace

TEST_F(TrustedDeviceIdentity, IsCreatedOnceAndKeptAcrossRestarts)
{
    Preferences preferences(preferencesFile());
    const QString first = runTask(ZembraTrustedDeviceIdentity::getDeviceId(preferences));
    // 32 bytes are 256 bits; at 6 bits per base64url character that takes 43 characters, without
    // padding.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(preferences.getString(QStringLiteral("zembra.trustedDeviceId")), first);
    EXPECT_EQ(runTask(ZembraTrustedDeviceIdentity::getDeviceId(preferences)), first);

    // The first Preferences object is still alive here, so the identifier must already be readable
    // from disk and can't depend on a write made in its destructor.
    Preferences restarted(preferencesFile());
    EXPECT_EQ(runTask(ZembraTrustedDeviceIdentity::getDeviceId(restarted)), first);

    QTemporaryDir otherInstallation;
    Preferences other(otherInstallation.filePath(QStringLiteral("preferences.json")));
    EXPECT_NE(runTask(ZembraTrustedDeviceIdentity::getDeviceId(other)), first);
}

TEST_F(TrustedDeviceIdentity, UsesAStoredValueAsItIsAndReplacesAnEmptyOne)
{
    Preferences preferences(preferencesFile());
    // The surrounding spaces prove that a stored value is neither trimmed nor checked against the
    // generated format.
    preferences.setString(QStringLiteral("zembra.trustedDeviceId"), QStringLiteral(" scritto-a-mano "));
    EXPECT_EQ(runTask(ZembraTrustedDeviceIdentity::getDeviceId(preferences)), QStringLiteral(" scritto-a-mano "));

    preferences.setString(QStringLiteral("zembra.trustedDeviceId"), QString());
    const QString replaced = runTask(ZembraTrustedDeviceIdentity::getDeviceId(preferences));
    EXPECT_EQ(replaced.size(), 43);
    EXPECT_EQ(preferences.getString(QStringLiteral("zembra.trustedDeviceId")), replaced);
}

TEST_F(TrustedDeviceIdentity, ConcurrentFirstCallsShareOneIdentifier)
{
    Preferences preferences(preferencesFile());
    // QCoro tasks start when called, so all eight calls have begun before the first result is
    // collected. If each drew its own value, the list would keep more than one entry.
    std::vector<QCoro::Task<QString>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(ZembraTrustedDeviceIdentity::getDeviceId(preferences));
    }
    QStringList seen;
    for (auto& call : calls) {
        seen.append(runTask(std::move(call)));
    }
    seen.removeDuplicates();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(preferences.getString(QStringLiteral("zembra.trustedDeviceId")), seen.first());
}

TEST_F(TrustedDeviceIdentity, PreferencesFailuresReachTheCaller)
{
    // The preferences folder is a file, so nothing can be stored.
    QFile blocker(folder.filePath(QStringLiteral("zembra")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Preferences preferences(preferencesFile());
    EXPECT_THROW(runTask(ZembraTrustedDeviceIdentity::getDeviceId(preferences)), zembra::StateError);

    QTemporaryDir wrongType;
    Preferences typed(wrongType.filePath(QStringLiteral("preferences.json")));
    // A stored number is reported as a FormatError, not treated as missing and replaced.
    typed.setInt(QStringLiteral("zembra.trustedDeviceId"), 7);
    EXPECT_THROW(runTask(ZembraTrustedDeviceIdentity::getDeviceId(typed)), zembra::FormatError);
}

TEST(TrustedDeviceIdentityGenerate, DrawsFreshBytesEachTime)
{
    QStringList drawn;
    for (int i = 0; i < 64; ++i) {
        drawn.append(ZembraTrustedDeviceIdentity::generate());
        EXPECT_EQ(QByteArray::fromBase64(drawn.last().toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
    }
    drawn.removeDuplicates();
    EXPECT_EQ(drawn.size(), 64);
}
