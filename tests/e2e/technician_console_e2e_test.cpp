// The technician's own program, `zembra-console`, worked as a technician does: X input on its
// display, its window read as a screen reader reads it, the session kept in the desktop's keyring.

#include "tests/e2e/support_session_fixture.h"
#include "tests/support/accessibility_tree.h"

namespace zembra {
namespace {

inline const QString consoleTitle = QStringLiteral("Zembra - Fornisci assistenza");

class TechnicianConsoleE2E : public SupportSessionE2E {
protected:
    // The real console on its display, with the session's keyring unlocked (its kept session
    // survives the program).
    void startRealConsole()
    {
        if (consoleDisplay.name().isEmpty()) {
            ASSERT_TRUE(consoleDisplay.start(consoleScreen)) << consoleDisplay.error().toStdString();
            ASSERT_FALSE(consoleBus->address().isEmpty()) << consoleBus->failure().toStdString();
            environment = test::desktopEnvironment(consoleHome.path(), consoleBus->address(), consoleDisplay.name());
            const QString keyring = test::unlockKeyring(environment);
            ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
            hand = std::make_unique<test::XHand>(consoleDisplay.name());
            ASSERT_TRUE(hand->ready());
        }
        console = std::make_unique<E2eProgram>();
        ASSERT_TRUE(console->start(QStringLiteral(ZEMBRA_CONSOLE), {}, environment));
        screen = std::make_unique<test::AccessibilityTree>(consoleBus->address());
        ASSERT_TRUE(screen->waitForWindow(consoleTitle, 60s)) << screen->failure().toStdString() << console->output().toStdString();
        hand->focusWindow(consoleTitle);
    }

    // Clicks the element a person sees named `name` once it shows (with `field`, the text field
    // of that name).
    bool click(const QString& name, bool field = false)
    {
        std::optional<QRect> place;
        waitUntil(
            [&] {
                place = screen->extents(name, field);
                if (!place) {
                    spin(300ms);
                }
                return place.has_value();
            },
            30s);
        if (!place) {
            return false;
        }
        hand->click(place->center());
        return true;
    }

    QProcessEnvironment environment;
    std::unique_ptr<test::XHand> hand;
    std::unique_ptr<test::AccessibilityTree> screen;
};

TEST_F(TechnicianConsoleE2E, SignsInTakesTheWaitingReceiverDrivesItAndIsSignedInAgainAfterARestart)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    startRealConsole();
    ASSERT_FALSE(HasFatalFailure());

    // Sign in with the operator account: typed into the page's fields, Enter in the password.
    ASSERT_TRUE(screen->waitForText(QStringLiteral("Accedi"), 30s)) << screen->failure().toStdString();
    ASSERT_TRUE(click(QStringLiteral("E-mail"), true)) << screen->failure().toStdString();
    hand->type(backend->operatorEmail());
    ASSERT_TRUE(click(QStringLiteral("Password"), true)) << screen->failure().toStdString();
    hand->type(backend->operatorPassword());
    hand->key(XK_Return);
    const QString member = QStringLiteral("Accesso come ") + backend->operatorEmail();
    ASSERT_TRUE(screen->waitForText(member, 30s)) << screen->failure().toStdString() << console->output().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("1 dispositivo in attesa: ") + device.displayName, 30s))
        << screen->failure().toStdString();

    // The workspace with the queue; "Connetti" on the waiting receiver: its screen in the console.
    ASSERT_TRUE(click(QStringLiteral("Apri controllo remoto"))) << screen->failure().toStdString();
    ASSERT_TRUE(click(QStringLiteral("Connetti"))) << screen->failure().toStdString();
    view = waitForPicture();
    ASSERT_TRUE(view) << "the console never showed the receiver's screen\n" << console->output().toStdString();
    EXPECT_TRUE(waitForDevice([](const MasterDevice& d) { return d.busy; }, 30s));

    // The technician's pointer and click land on the receiver's display.
    ASSERT_TRUE(pointerReachesReceiver(*hand, *view)) << receiverLogs().toStdString();
    hand->button(1);
    const std::vector<XEvent> clicked = probe->next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicked.size(), 2u);
    EXPECT_EQ(clicked[0].type, ButtonPress);
    EXPECT_EQ(clicked[0].xbutton.button, 1u);

    // The program ends and starts again: signed in from the keyring, without a password.
    console->process().terminate();
    ASSERT_TRUE(console->waitForExit(20s));
    const QString firstRun = console->output();
    startRealConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(screen->waitForText(member, 60s)) << screen->failure().toStdString() << console->output().toStdString();
    EXPECT_TRUE(screen->waitForText(QStringLiteral("Esci"), 10s)) << screen->failure().toStdString();

    // Neither run logged the password or a token.
    expectNoSecretInLogs({{"console", firstRun}, {"console after the restart", console->output()}},
                         {backend->operatorPassword()});
}

}  // namespace
}  // namespace zembra
