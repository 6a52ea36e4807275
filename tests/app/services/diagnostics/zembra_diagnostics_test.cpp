/*
 * Checks the diagnostics writer through a sink that receives finished lines, newline included.
 * Logging only queues a line, so the tests wait for it or call flush() before they read what the
 * sink collected. The time format is tested separately through formatLine, which takes the time as
 * an argument.
 */
#include "app/services/diagnostics/zembra_diagnostics.h"

#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace zembra {
namespace {

// Group 1 is the time to the second, 2 the fraction, 3 the tag and 4 the message. The tag cannot
// contain "]" but the message can, so "[x]" in a message stays in group 4.
const QRegularExpression linePattern(
    QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{6}|\d{3}) \[Zembra\]\[([^\]]*)\] (.*)$)"));

class ZembraDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures the fixture and must be taken away in TearDown, before `lines` is
        // gone.
        ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) { lines.push_back(QString::fromUtf8(line)); });
    }
    void TearDown() override { ZembraDiagnostics::setSinkForTesting({}); }

    std::vector<QString> lines;
};

struct FractionCase {
    qint64 micros;  // within the second
    const char* fraction;
};

TEST(ZembraDiagnosticsFormat, LineHasLocalTimeTagAndMessage)
{
    // Built from local date and time, so the expected text holds in whatever time zone the test
    // runs. Milliseconds times 1000 give the microseconds formatLine takes.
    const qint64 second = QDateTime(QDate(2025, 3, 4), QTime(10, 20, 30)).toMSecsSinceEpoch() * 1000;
    // Six digits appear only when there is something below the millisecond: 123456 stays whole and
    // 456 is padded to "000456", while 123000 and 0 shorten to "123" and "000".
    const std::vector<FractionCase> cases{
        {123456, "123456"},
        {123000, "123"},  // no microseconds: only the milliseconds
        {456, "000456"},
        {0, "000"},
        {999999, "999999"},
    };
    for (const FractionCase& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(ZembraDiagnostics::formatLine(QStringLiteral("qs-close"),
                                                QStringLiteral("publish offline timed out; continuing shutdown"),
                                                second + c.micros),
                  QStringLiteral("2025-03-04T10:20:30.%1 [Zembra][qs-close] publish offline timed out; continuing shutdown")
                      .arg(QLatin1String(c.fraction)));
    }
}

TEST_F(ZembraDiagnosticsTest, LogWritesOneLineWithTheCurrentLocalTime)
{
    const QDateTime before = QDateTime::currentDateTime();
    ZembraDiagnostics::log(QStringLiteral("signaling"), QStringLiteral("pull failed: HTTP 500 [x] è"));
    EXPECT_TRUE(lines.empty()) << "the line is queued, not written by the caller";
    ASSERT_TRUE(test::waitUntil([&] { return !lines.empty(); }));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].endsWith(QLatin1Char('\n')));
    const auto match = linePattern.match(lines[0].chopped(1));
    ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(match.captured(3), QStringLiteral("signaling"));
    EXPECT_EQ(match.captured(4), QStringLiteral("pull failed: HTTP 500 [x] è"));
    // The fraction is left out of the parsing, and two seconds of tolerance cover a test that runs
    // across the change of a second.
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    EXPECT_LE(std::abs(stamp.secsTo(before)), 2);
}

TEST_F(ZembraDiagnosticsTest, ErrorsAreWrittenInTheirTextForm)
{
    ZembraDiagnostics::log(QStringLiteral("qs-close"), StateError(QStringLiteral("Sessione non trovata.")));
    ZembraDiagnostics::flush();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("[Zembra][qs-close] Bad state: Sessione non trovata.\n")));
}

TEST_F(ZembraDiagnosticsTest, ABurstKeepsItsOrderAndEveryLine)
{
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) {
        // Alternating log and print shows that both share one order: line i must carry the number
        // i, whichever call wrote it.
        if (i % 2 == 0) {
            ZembraDiagnostics::log(QStringLiteral("desktop-video"), QString::number(i));
        } else {
            ZembraDiagnostics::print(QStringLiteral("plain ") + QString::number(i));
        }
    }
    ASSERT_TRUE(test::waitUntil([&] { return int(lines.size()) == count; }));
    for (int i = 0; i < count; ++i) {
        const QString line = lines[size_t(i)].chopped(1);
        if (i % 2 == 0) {
            const auto match = linePattern.match(line);
            ASSERT_TRUE(match.hasMatch()) << line.toStdString();
            ASSERT_EQ(match.captured(4), QString::number(i));
        } else {
            ASSERT_EQ(line, QStringLiteral("plain ") + QString::number(i));
        }
    }
}

TEST_F(ZembraDiagnosticsTest, ReportedErrorNamesItsContext)
{
    // The exception is really thrown, because std::current_exception() is null outside a handler.
    // The whole line is compared, so it carries neither time nor tag.
    try {
        throw FormatError(QStringLiteral("bad"));
    } catch (...) {
        ZembraDiagnostics::reportError(std::current_exception(), QStringLiteral("while doing it"));
    }
    ZembraDiagnostics::flush();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], QStringLiteral("Error caught while doing it: FormatException: bad\n"));
}

}  // namespace
}  // namespace zembra
