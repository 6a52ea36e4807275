/*
 * Checks how the operator workspace handles its tabs and its window, with fake tab screens in
 * place of real ones. The workspace passes each new tab's options to createScreen; the fake keeps
 * them and uses their callback to report sessions, while a gate decides when ending one finishes.
 * The window is a real widget driven through the window manager, so its state is polled for
 * instead of being read at once. Tool tip text and the deletion of leftover part files are covered
 * as well.
 */
#include "app/screens/operator/operator_workspace_screen.h"

#include "app/screens/operator/plain_tool_tip.h"
#include "tests/app/screens/operator/shown_tool_tip.h"

#include "platform/async/completer.h"
#include "platform/window/window_manager.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTabBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

namespace zembra {
namespace {

using namespace std::chrono_literals;

// A tab's screen reduced to what the workspace sees: connecting, ending, and its session reports.
class FakeTabScreen : public OperatorWorkspaceTabScreen {
public:
    explicit FakeTabScreen(OperatorScreenOptions options) : options(std::move(options)) {}

    bool isConnecting() const override { return connecting; }
    QCoro::Task<void> endSession() override
    {
        // Counted on entry, before any wait, so a test can tell that an end was asked for even if
        // it never finishes.
        ++endCalls;
        // The local copy shares its state with the member, so completing endGate resumes this
        // wait, and replacing the member later does not disturb it.
        const Completer<void> wait = endGate;
        co_await wait;
        if (options.onSessionChanged) {
            // nullopt means no session. It is reported only once the gate opens, so until then the
            // workspace still counts the tab as having one.
            options.onSessionChanged(std::nullopt);
        }
    }

    // Always passes a set optional, so even an empty name means a running session, unlike the
    // nullopt sent by endSession.
    void claim(const QString& name) { options.onSessionChanged(name); }
    void setConnecting(bool value)
    {
        // Stored before the signal, so a slot that calls isConnecting already reads the new value.
        connecting = value;
        Q_EMIT connectingChanged();
    }

    OperatorScreenOptions options;
    bool connecting = false;
    int endCalls = 0;
    // Completed from the start, so endSession normally finishes without waiting. A test assigns a
    // fresh Completer to hold the end open.
    Completer<void> endGate = [] {
        Completer<void> open;
        open.complete();
        return open;
    }();
};

struct WorkspaceFixture {
    // With bindWindow false the window manager is not bound to this window before the workspace
    // opens, which makes the window snapshot fail.
    explicit WorkspaceFixture(OperatorWorkspaceScreen::Options options = {}, bool bindWindow = true)
    {
        window = std::make_unique<QWidget>();
        window->resize(900, 640);
        window->move(40, 30);
        new QVBoxLayout(window.get());
        window->show();
        if (bindWindow) {
            test::runTask(WindowManager::instance().ensureInitialized(window.get()));
        }
        if (options.kind.isEmpty()) {
            options.kind = QStringLiteral("quick_support");
        }
        options.tenantId = QStringLiteral("tenant-1");
        // Captures this, so the fixture must stay where it was built.
        options.createScreen = [this](OperatorScreenOptions screenOptions) {
            auto* screen = new FakeTabScreen(std::move(screenOptions));
            // Kept in order of creation and never trimmed: an entry remains after its tab is
            // closed, and its position is not the tab index.
            screens.push_back(screen);
            return screen;
        };
        workspace = new OperatorWorkspaceScreen(std::move(options));
        window->layout()->addWidget(workspace);
        // A child added to a shown window is shown on a later turn of the loop.
        EXPECT_TRUE(test::waitUntil([this] { return workspace->isVisible(); }));
        // The workspace puts the window back to what this snapshot holds, so a test waits for it
        // before claiming a session or changing the window.
        test::runTask(workspace->windowSnapshotReady());
    }

    // The cast holds because createScreen above makes nothing but FakeTabScreen. The index is the
    // tab's present position, which shifts when an earlier tab closes.
    FakeTabScreen* screen(int index) const { return static_cast<FakeTabScreen*>(workspace->tabScreen(index)); }
    QStringList titles() const
    {
        QStringList result;
        for (int i = 0; i < workspace->tabCount(); ++i) {
            result << workspace->tabTitle(i);
        }
        return result;
    }
    // Returns only when closeTab has finished, so it would not come back for a tab whose endGate
    // is still held.
    void close(int index) { test::runTask(workspace->closeTab(index)); }

    std::unique_ptr<QWidget> window;
    OperatorWorkspaceScreen* workspace = nullptr;
    std::vector<FakeTabScreen*> screens;
};

// The window system applies a maximise or restore some time after the request, hence polling for
// up to five seconds.
bool waitForMaximized(QWidget& window, bool maximized)
{
    return test::waitUntil([&] { return window.isMaximized() == maximized; }, 5s);
}

TEST(OperatorWorkspace, FirstTabCarriesTheInitialDeviceAndIsTitledByItsClaim)
{
    WorkspaceFixture f({.initialDeviceId = QStringLiteral("dev-7"),
                        .initialChatNotificationPayload = QStringLiteral("{\"type\":\"chat\"}"),
                        .canManageDevices = true});
    ASSERT_EQ(f.workspace->tabCount(), 1);
    EXPECT_EQ(f.screen(0)->options.initialDeviceId, QStringLiteral("dev-7"));
    EXPECT_EQ(f.screen(0)->options.initialChatNotificationPayload, QStringLiteral("{\"type\":\"chat\"}"));
    EXPECT_EQ(f.screen(0)->options.tenantId, QStringLiteral("tenant-1"));
    EXPECT_TRUE(f.screen(0)->options.canManageDevices);
    EXPECT_EQ(f.titles(), QStringList{QStringLiteral("Nuovo QS")});

    f.screen(0)->claim(QStringLiteral("Rossi & Figli"));
    EXPECT_EQ(f.titles(), QStringList{QStringLiteral("Rossi & Figli")});
    // Shown as it is: the "&" is no mnemonic.
    EXPECT_EQ(f.workspace->tabBar()->tabText(0), QStringLiteral("Rossi && Figli"));

    f.workspace->addTab();
    ASSERT_EQ(f.workspace->tabCount(), 2);
    EXPECT_EQ(f.workspace->selectedIndex(), 1);
    if (const QByteArray folder = qgetenv("ZEMBRA_SCREENSHOT_DIR"); !folder.isEmpty()) {
        f.window->grab().save(QString::fromUtf8(folder) + QStringLiteral("/workspace-tabs.png"));
    }
    // The initial device and chat payload belong to the first tab alone; a later tab must not open
    // them a second time.
    EXPECT_FALSE(f.screen(1)->options.initialDeviceId);
    EXPECT_FALSE(f.screen(1)->options.initialChatNotificationPayload);

    // An empty name is a session too, titled as a new tab.
    f.screen(1)->claim(QString());
    EXPECT_EQ(f.titles(), (QStringList{QStringLiteral("Rossi & Figli"), QStringLiteral("Nuovo QS")}));
    f.close(0);
    EXPECT_EQ(f.titles(), QStringList{QStringLiteral("Nuovo QS")});
}

// Names come from the backend: tool tips show them as typed, whatever markup they hold.
// A console killed while a file came in left its hidden part file; the next console's workspace
// deletes it, lends its tabs the list, and leaves alone what is not a part file of ours.
TEST(OperatorWorkspace, AConsoleStartDeletesThePartFilesAKilledConsoleLeft)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Has to be set before the fixture is built, since the workspace looks up the list of part
    // files while it opens.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QDir(data.path()).mkpath(QStringLiteral("Scaricati"));
    const QString left = data.filePath(QStringLiteral("Scaricati/.transfer-1.zembra-part"));
    const QString foreign = data.filePath(QStringLiteral("Scaricati/nota.txt"));
    for (const QString& path : {left, foreign}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("parte");
    }
    PeerFilePartLedger killed(data.filePath(QStringLiteral("zembra/console-part-files.json")));
    killed.add(left);
    // Listed on purpose: being in the list is not enough for deletion, the file must also be named
    // like a part file. So .transfer-1.zembra-part goes and nota.txt stays.
    killed.add(foreign);

    WorkspaceFixture fixture;
    EXPECT_FALSE(QFile::exists(left));
    EXPECT_TRUE(QFile::exists(foreign));
    ASSERT_EQ(fixture.screens.size(), 1u);
    // Compares addresses: the tab must be lent the one shared list, not a copy of it.
    EXPECT_EQ(fixture.screens[0]->options.session.partFiles, &consolePartFiles());
}

TEST(OperatorWorkspace, ToolTipsShowOutsideTextAsPlainText)
{
    // The paragraph sample has two spaces in a row, which rich text would fold into one, so it
    // catches lost spacing as well as lost tags.
    const QString texts[] = {QStringLiteral("<b>Anna</b>"), QStringLiteral("<img src=x> Mac"),
                             QStringLiteral("a < b && c > d"), QStringLiteral("<p>Mac  di Anna</p>"),
                             QStringLiteral("Mac di Anna")};
    for (const QString& text : texts) {
        EXPECT_EQ(test::shownToolTip(plainToolTip(text)), text) << text.toStdString();
    }
    // Text that cannot pass for markup stays as it is.
    EXPECT_EQ(plainToolTip(QStringLiteral("Mac di Anna")), QStringLiteral("Mac di Anna"));

    WorkspaceFixture f;
    f.screen(0)->claim(QStringLiteral("<b>Rossi</b>"));
    EXPECT_EQ(test::shownToolTip(f.workspace->tabBar()->tabToolTip(0)), QStringLiteral("<b>Rossi</b>"));
}

TEST(OperatorWorkspace, SystemAgentTabsHaveTheirOwnTitle)
{
    WorkspaceFixture f({.kind = QStringLiteral("system_agent")});
    f.workspace->addTab();
    EXPECT_EQ(f.titles(), (QStringList{QStringLiteral("Nuovo Agent"), QStringLiteral("Nuovo Agent")}));
    EXPECT_EQ(f.screen(1)->options.kind, QStringLiteral("system_agent"));
}

TEST(OperatorWorkspace, CloseRules)
{
    WorkspaceFixture f;
    // The only tab: its session ends, the tab stays.
    f.screen(0)->claim(QStringLiteral("A"));
    f.close(0);
    EXPECT_EQ(f.screen(0)->endCalls, 1);
    EXPECT_EQ(f.workspace->tabCount(), 1);
    // The end reported nullopt, which takes the title from "A" back to that of a new tab.
    EXPECT_EQ(f.titles(), QStringList{QStringLiteral("Nuovo QS")});

    // A connecting tab cannot be closed; its close button is disabled.
    f.workspace->addTab();
    f.screen(1)->setConnecting(true);
    EXPECT_FALSE(f.workspace->isCloseEnabled(1));
    EXPECT_FALSE(f.workspace->tabBar()->tabButton(1, QTabBar::RightSide)->isEnabled());
    // closeTab on a connecting tab finishes without doing anything: the tab stays and endSession
    // is not called, so the rule does not rest on the disabled button alone.
    f.close(1);
    EXPECT_EQ(f.workspace->tabCount(), 2);
    EXPECT_EQ(f.screen(1)->endCalls, 0);
    f.screen(1)->setConnecting(false);
    EXPECT_TRUE(f.workspace->tabBar()->tabButton(1, QTabBar::RightSide)->isEnabled());
}

TEST(OperatorWorkspace, SelectionAfterClosing)
{
    // Indices count from 0 among three open tabs. expectedSelected is a position after the close,
    // while expectedTabId counts in the order of opening.
    struct Case {
        int selected;
        int closed;
        int expectedSelected;
        int expectedTabId;  // which of the three original tabs is shown afterwards
    };
    const Case cases[] = {
        {2, 2, 1, 1},  // the selected last tab: the new last one
        {2, 0, 1, 2},  // a tab before the selected one: the same tab stays selected
        {0, 1, 0, 0},  // a tab after the selected one
        {1, 1, 1, 2},  // the selected middle tab: the one after it moves in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selected " << c.selected << " closed " << c.closed);
        WorkspaceFixture f;
        f.workspace->addTab();
        f.workspace->addTab();
        const std::vector<FakeTabScreen*> original = f.screens;
        f.workspace->selectTab(c.selected);
        ASSERT_EQ(f.workspace->selectedIndex(), c.selected);
        f.close(c.closed);
        ASSERT_EQ(f.workspace->tabCount(), 2);
        EXPECT_EQ(f.workspace->selectedIndex(), c.expectedSelected);
        EXPECT_EQ(f.workspace->tabBar()->currentIndex(), c.expectedSelected);
        // For {2, 0, 1, 2}, closing tab 0 moves the selected tab from position 2 to 1, so position
        // 1 must hold original[2].
        EXPECT_EQ(f.workspace->tabScreen(c.expectedSelected), original[std::size_t(c.expectedTabId)]);
        // A right index is not enough; the page itself must be the one on show.
        EXPECT_TRUE(original[std::size_t(c.expectedTabId)]->isVisible());
    }
}

TEST(OperatorWorkspace, ClosingLooksTheTabUpAgainAfterItsSessionEnded)
{
    WorkspaceFixture f;
    f.workspace->addTab();
    f.workspace->addTab();
    FakeTabScreen* first = f.screen(0);
    FakeTabScreen* last = f.screen(2);
    // The last tab's end takes a while; meanwhile the first tab is closed and the last clicked again.
    last->endGate = Completer<void>();
    bool lastClosed = false;
    bool clickedTwice = false;
    // Named locals, because a coroutine lambda reads its captures from the closure object, which
    // must live until the coroutine ends.
    auto closeLast = [&]() -> QCoro::Task<void> {
        co_await f.workspace->closeTab(2);
        lastClosed = true;
    };
    auto clickAgain = [&]() -> QCoro::Task<void> {
        co_await f.workspace->closeTab(2);
        clickedTwice = true;
    };
    // Neither task is awaited: both run until the held gate stops them, each having asked for the
    // tab at index 2.
    closeLast();
    clickAgain();
    // Moves the last tab from index 2 to 1 while both closes wait, so the index they were given is
    // now past the end.
    f.close(0);
    ASSERT_EQ(f.workspace->tabCount(), 2);
    // Both closes resume. One removes the tab at its new place; the other must find it gone and
    // take nothing else, or the middle tab would be lost.
    last->endGate.complete();
    ASSERT_TRUE(test::waitUntil([&] { return lastClosed && clickedTwice; }));
    // Exactly the last tab went; the middle one stays.
    ASSERT_EQ(f.workspace->tabCount(), 1);
    EXPECT_NE(f.workspace->tabScreen(0), last);
    EXPECT_NE(f.workspace->tabScreen(0), first);
    EXPECT_EQ(f.workspace->selectedIndex(), 0);
}

TEST(OperatorWorkspace, WindowMaximisedWhileAnyTabHasASessionThenPutBack)
{
    WorkspaceFixture f;
    const QSize size = f.window->size();
    const QPoint position = f.window->pos();
    f.workspace->addTab();
    f.screen(0)->claim(QStringLiteral("A"));
    ASSERT_TRUE(waitForMaximized(*f.window, true));
    f.screen(1)->claim(QStringLiteral("B"));
    // Ends A and removes its tab, so B moves to index 0 with its session still running.
    f.close(0);
    // The window is already maximised, so polling would succeed at once; a fixed wait gives a
    // wrong restore time to show.
    test::spin(100ms);
    EXPECT_TRUE(f.window->isMaximized());
    // B is now the only tab: its session ends and the tab stays, which leaves no session and lets
    // the window go back.
    f.close(0);
    ASSERT_TRUE(waitForMaximized(*f.window, false));
    ASSERT_TRUE(test::waitUntil([&] { return f.window->size() == size && f.window->pos() == position; }, 5s));
}

TEST(OperatorWorkspace, FullScreenAtOpeningReturnsAfterTheSession)
{
    auto window = std::make_unique<QWidget>();
    // Full screen has to be set before the workspace opens, since that is when the snapshot is
    // taken. The shared fixture shows a normal window, so this test builds its own.
    window->showFullScreen();
    test::runTask(WindowManager::instance().ensureInitialized(window.get()));
    std::vector<FakeTabScreen*> screens;
    auto* workspace = new OperatorWorkspaceScreen(
        {.createScreen = [&](OperatorScreenOptions options) {
            screens.push_back(new FakeTabScreen(std::move(options)));
            return screens.back();
        }},
        window.get());
    test::runTask(workspace->windowSnapshotReady());
    screens[0]->claim(QStringLiteral("A"));
    // A session leaves full screen for a maximised window, so both flags are checked.
    ASSERT_TRUE(test::waitUntil([&] { return window->isMaximized() && !window->isFullScreen(); }, 5s));
    test::runTask(workspace->closeTab(0));
    ASSERT_TRUE(test::waitUntil([&] { return window->isFullScreen(); }, 5s));
}

TEST(OperatorWorkspace, ClosingTheWorkspaceRestoresTheWindowThenReportsClosed)
{
    bool closed = false;
    WorkspaceFixture f({.onClosed = [&] { closed = true; }});
    f.screen(0)->claim(QStringLiteral("A"));
    ASSERT_TRUE(waitForMaximized(*f.window, true));
    // Deleting a child widget also removes it from its parent, so the window will not delete it
    // again.
    delete f.workspace;
    // onClosed must not run from inside the destructor; it comes on a later turn of the event
    // loop.
    EXPECT_FALSE(closed);
    ASSERT_TRUE(test::waitUntil([&] { return closed; }));
    ASSERT_TRUE(waitForMaximized(*f.window, false));
}

TEST(OperatorWorkspace, AnUnreadableWindowIsNeverChanged)
{
    // No window bound to the manager at opening: the snapshot fails.
    WorkspaceFixture f({}, false);
    // Bound only now, so the manager could maximise the window; that it does not must come from
    // the failed snapshot, as there is no state to return to.
    test::runTask(WindowManager::instance().ensureInitialized(f.window.get()));
    f.screen(0)->claim(QStringLiteral("A"));
    // Nothing is expected to happen, so there is no condition to poll for; the wait gives an
    // unwanted maximise time to arrive.
    test::spin(200ms);
    EXPECT_FALSE(f.window->isMaximized());
}

}  // namespace
}  // namespace zembra
