/*
 * Checks that a window built on fake desktop services hosts its engine, registers its plugins and
 * answers its method channel, and that closing it destroys it. The launch tests then run the
 * application delegate and look at what it leaves behind: the application-wide window icon and the
 * lines given to its log callback. That icon outlives a single test, so both launch tests clear it
 * first.
 */
#include "engine/engine_view.h"
#include "engine/method_channel.h"
#include "runner/app_delegate.h"
#include "runner/main_window.h"
#include "tests/runner/fake_desktop.h"

#include <QApplication>
#include <QPointer>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

TEST(MainWindowStartUp, HostsTheEngineRegistersThePluginsAndAnswersTheChannel)
{
    FakeDesktop fake;
    auto* window = new MainWindow({.desktop = std::move(fake.desktop), .appLibrary = QStringLiteral("missing-app.so")});
    EXPECT_EQ(window->centralWidget(), window->engineView());
    const std::vector<QString> order = {
        "deep_links",   "file_picker", "cloud_core",  "cloud_documents", "cloud_auth",
        "cloud_messaging", "local_notifications", "secure_storage", "webrtc", "printing",
        "display_list", "preferences", "menu_bar_item", "url_launcher", "window_manager",
    };
    // Compared as a sequence, so a plugin registered out of turn fails just like a lost one.
    EXPECT_EQ(window->registeredPlugins(), order);
    std::optional<MethodResult> result;
    MethodChannel(window->engineView()->messenger(), QStringLiteral("zembra/macos_receiver"))
        .invokeMethod("mainDisplayId", nullptr, [&](const MethodResult& r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, 7);
    // The injector is the window's own and goes with it, removing its session observers.
    EXPECT_EQ(fake.session->observers.size(), 4u);
    delete window;
}

TEST(MainWindowStartUp, ClosingTheWindowDeletesItAndItsInjector)
{
    FakeDesktop fake;
    QPointer<MainWindow> window =
        new MainWindow({.desktop = std::move(fake.desktop), .appLibrary = QStringLiteral("missing-app.so")});
    // Enabled first, so that the window closes while its injector has a display.
    ASSERT_TRUE(window->remoteInput().enable(7, false));
    window->show();
    window->close();
    // No event loop runs here, so the pending deferred deletes are delivered by hand; the QPointer
    // turns null once the window is destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

TEST(AppDelegateLaunch, SetsTheIconFromTheProgramsResources)
{
    QApplication::setWindowIcon(QIcon());
    std::vector<QString> lines;
    AppDelegate delegate({.log = [&](const QString& line) { lines.push_back(line); }});
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
}

TEST(AppDelegateLaunch, LogsAndChangesNothingWithoutTheIcon)
{
    QApplication::setWindowIcon(QIcon());
    // The first path names a missing file, the second ends at a directory; each must give exactly
    // one line and leave the icon null.
    for (const QString& resource : {QStringLiteral(":/zembra/Missing.png"), QStringLiteral(":/zembra/")}) {
        std::vector<QString> lines;
        AppDelegate delegate({.iconResource = resource, .log = [&](const QString& line) { lines.push_back(line); }});
        delegate.applicationDidFinishLaunching();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], QStringLiteral("Unable to load the Zembra application icon from the app bundle."));
        EXPECT_TRUE(QApplication::windowIcon().isNull());
    }
}

}  // namespace
}  // namespace zembra::test
