/*
 * Checks which saved accents take effect at start-up, and how an accent spreads through the themes
 * and a live widget scope. A start-up case writes preferences into a temporary folder, runs a
 * separate probe process against it, and checks the colour it prints and the errors it reports. A
 * fresh process per case keeps one accent from leaking into the next, since the accent sits in a
 * shared notifier. The other tests call ZembraTheme in this process, and the one that changes the
 * shared accent puts it back.
 */
#include "app/theme/zembra_theme.h"

#include "platform/preferences/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace zembra {
namespace {

const QString key = QStringLiteral("zembra.theme.accent");
const QString context = QStringLiteral("while loading the saved accent color preference");

struct AccentCase {
    const char* name;
    // Writes the preferences of the first process; empty leaves no file.
    std::function<void(Preferences&, const QString& path)> write;
    // Expected output in the probe's format, lower-case #aarrggbb. "#ff1565c0" is the palette's
    // Blu, which is also what remains when the saved value is refused.
    const char* accent;
    bool reported;
};

struct ProbeResult {
    QString accent;
    QStringList errorLines;
};

// Starts the probe with its own configuration folder and waits up to 20 seconds. The checks are
// EXPECT because gtest's ASSERT macros need a function returning void, so after a failure the
// caller still gets a result to compare.
ProbeResult runProbe(const QString& configHome)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in the child's copy of the environment, so this process keeps its own configuration
    // folder.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(ZEMBRA_ACCENT_PROBE), {});
    EXPECT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(probe.exitCode(), 0);
    ProbeResult result;
    result.accent = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    for (const QString& line : QString::fromUtf8(probe.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Qt's own warnings about the environment are not ours.
        if (!line.startsWith(QStringLiteral("QStandardPaths:"))) {
            result.errorLines << line;
        }
    }
    return result;
}

TEST(ZembraThemeAccent, SavedAccentIsAppliedOnlyWhenItIsAPaletteColour)
{
    // Several refused numbers sit close to Verde, 0xFF38834A: 0x1FF38834A has the same low 32 bits
    // and would pass if cut to 32 bits, and 4281893706.0 equals Verde in value but is stored as a
    // fraction. An integer outside the palette falls back to Blu silently, while a value of the
    // wrong type falls back and is reported. A file that cannot be parsed gives Blu without a
    // report.
    const std::vector<AccentCase> cases{
        {"nothing saved", nullptr, "#ff1565c0", false},
        {"other keys only", [](Preferences& p, const QString&) { p.setString(QStringLiteral("zembra.hostId"), QStringLiteral("h")); },
         "#ff1565c0", false},
        {"Verde", [](Preferences& p, const QString&) { p.setInt(key, 0xFF38834A); }, "#ff38834a", false},
        {"Corallo", [](Preferences& p, const QString&) { p.setInt(key, 0xFFC34F47); }, "#ffc34f47", false},
        {"one bit off Verde", [](Preferences& p, const QString&) { p.setInt(key, 0xFF38834B); }, "#ff1565c0", false},
        {"Verde without alpha", [](Preferences& p, const QString&) { p.setInt(key, 0x0038834A); }, "#ff1565c0", false},
        {"Verde with a bit above 32", [](Preferences& p, const QString&) { p.setInt(key, 0x1FF38834ALL); }, "#ff1565c0", false},
        {"negative", [](Preferences& p, const QString&) { p.setInt(key, -1); }, "#ff1565c0", false},
        {"a text", [](Preferences& p, const QString&) { p.setString(key, QStringLiteral("Verde")); }, "#ff1565c0", true},
        {"a fraction", [](Preferences& p, const QString&) { p.setDouble(key, 4281893706.0); }, "#ff1565c0", true},
        {"a flag", [](Preferences& p, const QString&) { p.setBool(key, true); }, "#ff1565c0", true},
        {"unreadable file",
         [](Preferences&, const QString& path) {
             ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("{not json");
         },
         "#ff1565c0", false},
    };
    for (const AccentCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir configHome;
        ASSERT_TRUE(configHome.isValid());
        const QString path = configHome.path() + QStringLiteral("/zembra/preferences.json");
        // The Preferences object goes out of scope before the probe starts. The unreadable-file
        // row ignores it and writes to the path itself, and a row without a writer skips this
        // step.
        if (c.write) {
            Preferences preferences(path);
            c.write(preferences, path);
        }
        const ProbeResult result = runProbe(configHome.path());
        EXPECT_EQ(result.accent, QLatin1String(c.accent));
        if (c.reported) {
            // ASSERT rather than EXPECT, because the lines below index errorLines[0].
            ASSERT_EQ(result.errorLines.size(), 1) << result.errorLines.join(QLatin1Char('|')).toStdString();
            EXPECT_TRUE(result.errorLines[0].startsWith(QStringLiteral("Error caught ") + context + QStringLiteral(": ")))
                << result.errorLines[0].toStdString();
            EXPECT_TRUE(result.errorLines[0].contains(key));
        } else {
            EXPECT_TRUE(result.errorLines.isEmpty()) << result.errorLines.join(QLatin1Char('|')).toStdString();
        }
    }
}

TEST(ZembraThemeAccent, PaletteInOrder)
{
    const std::vector<std::pair<QString, QRgb>> expected{
        {QStringLiteral("Blu"), 0xFF1565C0}, {QStringLiteral("Petrolio"), 0xFF007C83}, {QStringLiteral("Verde"), 0xFF38834A},
        {QStringLiteral("Ambra"), 0xFFB56A16}, {QStringLiteral("Corallo"), 0xFFC34F47}};
    // The sizes must match first, or the loop could index past the end of the palette.
    ASSERT_EQ(ZembraTheme::palette.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ZembraTheme::palette[i].name, expected[i].first);
        EXPECT_EQ(ZembraTheme::palette[i].argb, expected[i].second);
    }
}

TEST(ZembraThemeAccent, AccentDrivesPrimarySecondaryAndFilledButtons)
{
    const QColor verde = QColor::fromRgba(0xFF38834A);
    for (const ThemeDescription& theme : {ZembraTheme::darkWithAccent(verde), ZembraTheme::lightWithAccent(verde)}) {
        EXPECT_EQ(theme.primary, verde);
        EXPECT_EQ(theme.secondary, verde);
        EXPECT_EQ(theme.filledButtonBackground, verde);
        EXPECT_EQ(theme.palette.color(QPalette::Highlight), verde);
        EXPECT_TRUE(theme.styleSheet.contains(verde.name(QColor::HexArgb)));
    }
    // Nothing else depends on the accent.
    const ThemeDescription blu = ZembraTheme::lightWithAccent(QColor::fromRgba(0xFF1565C0));
    const ThemeDescription green = ZembraTheme::lightWithAccent(verde);
    EXPECT_EQ(blu.scaffoldBackground, green.scaffoldBackground);
    EXPECT_EQ(blu.cardColor, green.cardColor);
    EXPECT_EQ(green.scaffoldBackground, QColor(Qt::white));
    EXPECT_EQ(green.filledButtonForeground, QColor(Qt::white));
    EXPECT_NE(ZembraTheme::darkWithAccent(verde).scaffoldBackground, green.scaffoldBackground);
}

TEST(ZembraThemeAccent, ScopeRebuildsWhenTheAccentChanges)
{
    AccentNotifier& accent = ZembraTheme::accentNotifier();
    // Kept for the last line of the test, as the notifier is shared with the rest of this process.
    // The count of 1 below also needs a starting colour other than 0xFFB56A16.
    const QColor before = accent.value();
    auto* button = new QPushButton(QStringLiteral("Accetta"));
    button->setProperty("filled", true);
    ZembraThemeScope scope({.child = button, .scaffoldBackgroundColor = QColor(0x10, 0x20, 0x30)});
    EXPECT_EQ(scope.palette().color(QPalette::Window), QColor(0x10, 0x20, 0x30));

    QSignalSpy changed(&accent, &AccentNotifier::valueChanged);
    accent.setValue(QColor::fromRgba(0xFFB56A16));
    accent.setValue(QColor::fromRgba(0xFFB56A16));
    EXPECT_EQ(changed.count(), 1) << "an unchanged value notifies nobody";
    // No event loop runs in between, so the scope must have rebuilt by the time setValue returns.
    EXPECT_EQ(scope.palette().color(QPalette::Highlight), QColor::fromRgba(0xFFB56A16));
    EXPECT_TRUE(scope.styleSheet().contains(QStringLiteral("#ffb56a16")));
    // The background given at construction takes precedence over the theme's, and must do so again
    // after the rebuild.
    EXPECT_EQ(scope.palette().color(QPalette::Window), QColor(0x10, 0x20, 0x30));
    accent.setValue(before);
}

}  // namespace
}  // namespace zembra
