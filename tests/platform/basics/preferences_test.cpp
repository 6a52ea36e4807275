/*
 * Checks typed values stored in a JSON file: what one Preferences writes, another at the same path
 * reads back with its type. A file that doesn't hold a JSON object makes reads fail, and is moved
 * aside by the next write. Each test has its own temporary folder, so no state passes between
 * them.
 */
#include "platform/errors/errors.h"
#include "platform/preferences/preferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::Preferences;

TEST(Preferences, ValuesKeepTheirTypeAcrossInstances)
{
    QTemporaryDir dir;
    // The "zembra" folder doesn't exist yet, so the first write has to create it.
    const QString path = dir.filePath(QStringLiteral("zembra/preferences.json"));
    {
        Preferences writer(path);
        // 4281893706, too large for a signed 32-bit integer, where it would turn negative.
        writer.setInt(QStringLiteral("n"), 0xFF38834A);
        writer.setString(QStringLiteral("t"), QStringLiteral("12"));
        writer.setBool(QStringLiteral("b"), true);
    }
    Preferences reader(path);
    EXPECT_EQ(reader.getInt(QStringLiteral("n")), 0xFF38834A);
    EXPECT_EQ(reader.getString(QStringLiteral("t")), QStringLiteral("12"));
    EXPECT_EQ(reader.getBool(QStringLiteral("b")), true);
    EXPECT_EQ(reader.getInt(QStringLiteral("missing")), std::nullopt);
    // A text stays a text: reading it as an integer is a type failure, not a conversion.
    EXPECT_THROW(reader.getInt(QStringLiteral("t")), zembra::FormatError);
    reader.remove(QStringLiteral("n"));
    // A new instance reads the file, which shows that the removal was saved.
    EXPECT_FALSE(Preferences(path).contains(QStringLiteral("n")));
}

TEST(Preferences, AnUnreadableFileFailsReadsAndIsKeptAsideOnWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    // The first text is cut short, the second is valid JSON but not an object.
    for (const QByteArray& broken : {QByteArray("{\"a\":"), QByteArray("[1,2]")}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(broken);
        file.close();
        Preferences store(path);
        EXPECT_THROW(store.getInt(QStringLiteral("a")), zembra::FormatError) << broken.constData();
        store.setInt(QStringLiteral("a"), 1);
        EXPECT_EQ(store.getInt(QStringLiteral("a")), 1);
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("preferences.json.corrupt-*")});
        ASSERT_FALSE(aside.isEmpty());
        QFile kept(dir.filePath(aside.last()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), broken);
        // Clears the files set aside, so that in the next round aside.last() can only be the one
        // just made.
        for (const QString& name : aside) {
            QFile::remove(dir.filePath(name));
        }
    }
}
