#include "platform/errors/errors.h"
#include "platform/preferences/preferences.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::Preferences;

TEST(Preferences, ValuesKeepTheirTypeAcrossInstances)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zembra/preferences.json"));
    {
        Preferences writer(path);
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
    EXPECT_FALSE(Preferences(path).contains(QStringLiteral("n")));
}
