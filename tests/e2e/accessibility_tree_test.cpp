// The accessibility reader against a real Qt window on a display, HOME and session bus of its own.
#include "tests/e2e/e2e_programs.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: they are destroyed in reverse, so the reader goes first and
// the sample program ends while its display and its bus are still there.
class AccessibilityTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `screen`
        // without a check.
        ASSERT_TRUE(home.isValid());
        ASSERT_FALSE(bus.address().isEmpty()) << bus.failure().toStdString();
        ASSERT_TRUE(display.start(QSize(800, 600))) << display.error().toStdString();
        ASSERT_TRUE(sample.start(QStringLiteral(ZEMBRA_ACCESSIBILITY_SAMPLE), {},
                                 test::desktopEnvironment(home.path(), bus.address(), display.name())));
        screen = std::make_unique<test::AccessibilityTree>(bus.address());
        // This wait also covers the program's start, hence the long limit.
        ASSERT_TRUE(screen->waitForWindow(QStringLiteral("Finestra di prova"), 60s))
            << screen->failure().toStdString() << "\n" << sample.output().toStdString();
    }

    QTemporaryDir home;
    test::PrivateSessionBus bus;
    test::WebrtcXvfbDisplay display;
    test::E2eProgram sample;
    std::unique_ptr<test::AccessibilityTree> screen;
};

TEST_F(AccessibilityTreeTest, ReadsTheVisibleTextsOnly)
{
    const QStringList texts = screen->visibleTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("In attesa"))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Apri"))) << "a button by its text, without its mnemonic: " << texts.join(u'|').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Nascosto"))) << "a hidden label was read";
    EXPECT_FALSE(texts.contains(QStringLiteral("Vuoi chiudere?"))) << "a dialog not shown yet was read";
    // Has to run out its full second. The next line depends on it, since it reads the failure text
    // this wait leaves behind.
    EXPECT_FALSE(screen->waitForText(QStringLiteral("Nascosto"), 1s));
    EXPECT_TRUE(screen->failure().contains(QStringLiteral("In attesa"))) << "a failure tells what the screen showed";
}

TEST_F(AccessibilityTreeTest, PressesAButtonAndFollowsTheDialogItOpens)
{
    ASSERT_TRUE(screen->press(QStringLiteral("Apri"))) << screen->failure().toStdString();
    ASSERT_TRUE(screen->waitForWindow(QStringLiteral("Domanda"), 30s)) << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Vuoi chiudere?"), 30s)) << screen->failure().toStdString();
    // A pattern gives back the whole text it matched: "^Aper" finds "Aperto", which is then
    // compared in full.
    const std::optional<QString> status = screen->waitForText(QRegularExpression(QStringLiteral("^Aper")), 30s);
    EXPECT_EQ(status, QStringLiteral("Aperto")) << screen->failure().toStdString();

    ASSERT_TRUE(screen->press(QStringLiteral("Chiudi"))) << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForNoText(QStringLiteral("Vuoi chiudere?"), 30s)) << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Chiuso"), 30s)) << screen->failure().toStdString();
    // The dialog object still exists in the sample and is merely hidden, so this checks that being
    // shown counts, not existing.
    EXPECT_FALSE(screen->press(QStringLiteral("Chiudi"))) << "a button of a closed dialog was pressed";
}

TEST_F(AccessibilityTreeTest, TypesIntoAFieldByItsName)
{
    // The field goes by its label's text without the ampersand but with the colon: "&Nome:"
    // becomes "Nome:". The accented letter checks text beyond ASCII, and the echo label proves
    // that the field itself received it.
    ASSERT_TRUE(screen->typeInto(QStringLiteral("Nome:"), QStringLiteral("città"))) << screen->failure().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Scritto: città"), 30s)) << screen->failure().toStdString();
    EXPECT_FALSE(screen->typeInto(QStringLiteral("In attesa"), QStringLiteral("x"))) << "a label took text";
}

// Outside the fixture, as it needs no display or program. Constructing the reader on a dead
// address must be harmless; the reason shows up once something is asked of it.
TEST(AccessibilityTreeWithoutBus, FailsWithAReason)
{
    test::AccessibilityTree screen(QStringLiteral("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(screen.waitForWindow(QStringLiteral("Finestra di prova"), 1s));
    EXPECT_TRUE(screen.failure().contains(QStringLiteral("no session bus"))) << screen.failure().toStdString();
}

}  // namespace
}  // namespace zembra
