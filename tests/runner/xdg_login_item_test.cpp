/*
 * Tests the login item that starts a program with the desktop session through an XDG autostart
 * file. The fixture points XDG_CONFIG_HOME at a fresh temporary folder before each test body runs,
 * so entries land there and not in the user's own configuration. The tests then either register an
 * item and read the result back, or plant a file by hand and check the status derived from it.
 */
#include "runner/desktop/x11/xdg_login_item.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

class XdgLoginItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }
    QString entry() const { return config.path() + QStringLiteral("/autostart/zembra.desktop"); }
    QByteArray contents() const
    {
        QFile file(entry());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir config;
};

TEST_F(XdgLoginItemTest, RegistersAnAutostartEntryUnderTheConfigFolder)
{
    XdgLoginItem item(QStringLiteral("/opt/zembra/bin/zembra"));
    EXPECT_EQ(XdgLoginItem::entryPath(), entry());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    QByteArray text = contents();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The leading newline makes sure the key starts a line of its own.
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/zembra/bin/zembra\"\n"));
}

TEST_F(XdgLoginItemTest, QuotesTheProgramPath)
{
    XdgLoginItem item(QStringLiteral("/home/anna/my apps/zem\"bra$1%"));
    item.registerItem();
    // Two layers of escaping meet here: quoting puts a backslash before the quote and the dollar
    // sign, then the desktop file's string rules double that backslash. The percent sign is
    // doubled because a single one would start a field code.
    EXPECT_TRUE(contents().contains("\nExec=\"/home/anna/my apps/zem\\\\\"bra\\\\$1%%\"\n")) << contents().constData();
}

TEST_F(XdgLoginItemTest, LeavesAnEntryTheUserSwitchedOffAlone)
{
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        ASSERT_TRUE(QDir().mkpath(config.path() + QStringLiteral("/autostart")));
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("[Desktop Entry]\nType=Application\nExec=zembra\n") + line + "\n");
        // Closing flushes the buffered text, which status() has to find on disk.
        file.close();
        EXPECT_EQ(XdgLoginItem(QStringLiteral("zembra")).status(), LoginItemStatus::requiresApproval) << line;
    }
}

TEST_F(XdgLoginItemTest, AnUnwritableFolderFailsWithADescription)
{
    // A file where the autostart folder should be.
    QFile blocker(config.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    XdgLoginItem item(QStringLiteral("/opt/zembra/bin/zembra"));
    try {
        item.registerItem();
        FAIL() << "registration should fail";
    } catch (const LoginItemError& error) {
        EXPECT_FALSE(error.description().isEmpty());
    }
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace zembra::test
