/*
 * Exercises XdgLoginItem against real files in a temporary folder that XDG_CONFIG_HOME names, so
 * entryPath() resolves inside it. The tests call registerItem(), followProgram() and status(),
 * then compare the status and the bytes of zembra.desktop with what is expected. That one entry
 * file is the state everything turns on: a test needing a certain starting point writes it first,
 * and one needing a program on disk creates an empty executable there.
 */
#include "runner/desktop/x11/xdg_login_item.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

// Gives each test a fresh, empty config folder. The variable is process-wide, so tests built on
// this fixture cannot run at the same time in threads of one process.
class XdgLoginItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing is registered
        // while the variable is still unset.
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }
    // Runs before the fixture's members are destroyed, so the variable is gone by the time
    // `config` deletes the folder it named.
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }
    QString entry() const { return config.path() + QStringLiteral("/autostart/zembra.desktop"); }
    QByteArray contents() const
    {
        QFile file(entry());
        // A missing entry reads as empty bytes, which lets a test compare "no file" with an empty
        // expectation.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeEntry(const QByteArray& text) const
    {
        ASSERT_TRUE(QDir().mkpath(config.path() + QStringLiteral("/autostart")));
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // An executable file standing for a copy of the program.
    QString program(const QString& name) const
    {
        const QString path = config.path() + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // The owner's execute bit makes the empty file count as a program that can be run.
        EXPECT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        return path;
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
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/zembra/bin/zembra\"\n"));
}

TEST_F(XdgLoginItemTest, QuotesTheProgramPath)
{
    XdgLoginItem item(QStringLiteral("/home/anna/my apps/zem\"bra$1%"));
    item.registerItem();
    // Two layers of escaping meet here. Quoting puts a backslash before `"` and `$`, and the
    // escaping of string values then doubles that backslash, so the file holds `zem\\"bra\\$1%%`.
    // The percent sign is doubled because a single one starts a field code; the space needs
    // nothing inside quotes.
    EXPECT_TRUE(contents().contains("\nExec=\"/home/anna/my apps/zem\\\\\"bra\\\\$1%%\"\n")) << contents().constData();
    // Read back through the same quoting, the entry names this program.
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST_F(XdgLoginItemTest, AnEntryOfAnotherCopyIsNotThisProgramsRegistration)
{
    const QString built = program(QStringLiteral("build-zembra"));
    const QString installed = program(QStringLiteral("installed zembra"));
    XdgLoginItem(built).registerItem();
    XdgLoginItem item(installed);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // There is one entry file for both copies, so registering the second takes the registration
    // away from the first.
    EXPECT_EQ(XdgLoginItem(built).status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(contents().contains("\nExec=\"" + installed.toUtf8() + "\"\n")) << contents().constData();
}

TEST_F(XdgLoginItemTest, FollowsTheProgramOnlyWhenTheNamedOneIsGone)
{
    struct Case {
        const char* name;
        QByteArray entry;  // empty: none
        bool rewritten;
    };
    const QString here = program(QStringLiteral("zembra"));
    const QByteArray other = program(QStringLiteral("other-zembra")).toUtf8();
    // The folder "moved away" is never created, so this path names nothing; its space makes the
    // quoted and the escaped spelling differ.
    const QByteArray gone = config.path().toUtf8() + "/moved away/zembra";
    // The same path as the value's escapes write a space.
    const QByteArray goneEscaped = QByteArray(gone).replace(" ", "\\s");
    const Case cases[] = {
        {"the named program moved", "[Desktop Entry]\nType=Application\nExec=\"" + gone + "\"\n", true},
        {"an unquoted path that is gone", "[Desktop Entry]\nType=Application\nExec=" + goneEscaped + "\n", true},
        {"a name on no folder of the path", "[Desktop Entry]\nType=Application\nExec=zembra-not-on-path\n", true},
        {"no Exec at all", "[Desktop Entry]\nType=Application\n", true},
        {"another copy that still exists", "[Desktop Entry]\nType=Application\nExec=\"" + other + "\"\n", false},
        {"this program already", "[Desktop Entry]\nType=Application\nExec=\"" + here.toUtf8() + "\"\n", false},
        {"switched off by the user", "[Desktop Entry]\nType=Application\nExec=\"" + gone + "\"\nHidden=true\n", false},
        {"no entry", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the entry left by the previous case has to go first;
        // otherwise "no entry" would start with a file.
        QFile::remove(entry());
        if (!c.entry.isEmpty()) {
            writeEntry(c.entry);
        }
        XdgLoginItem item(here);
        item.followProgram();
        if (c.rewritten) {
            EXPECT_TRUE(contents().contains("\nExec=\"" + here.toUtf8() + "\"\n")) << contents().constData();
            EXPECT_EQ(item.status(), LoginItemStatus::enabled);
        } else {
            // An entry that is not to be followed must stay the same byte for byte. For "no entry"
            // both sides are empty, so a newly created file with content would fail here.
            EXPECT_EQ(contents(), c.entry);
        }
    }
}

TEST_F(XdgLoginItemTest, LeavesAnEntryTheUserSwitchedOffAlone)
{
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        ASSERT_TRUE(QDir().mkpath(config.path() + QStringLiteral("/autostart")));
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Exec names the very program asked about below, so only the added line can keep the
        // status from being `enabled`.
        file.write(QByteArray("[Desktop Entry]\nType=Application\nExec=zembra\n") + line + "\n");
        // Closing flushes the buffered text, which status() must find on disk.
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
        // Reached only when registerItem() returns without throwing.
        FAIL() << "registration should fail";
    } catch (const LoginItemError& error) {
        EXPECT_FALSE(error.description().isEmpty());
    }
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace zembra::test
