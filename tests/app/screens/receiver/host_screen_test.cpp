// The receiver page over its state object, rendered off screen in the states a person meets.

#include "app/screens/receiver/host_screen.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/status_chip.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::HostScreen;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::waitUntil;

namespace {

// Every window step finishes without suspending, so code awaiting one goes straight on and no real
// window manager is needed. Nothing is recorded, because these tests look only at the page's
// widgets.
class StillWindow : public zembra::ReceiverWindow {
public:
    QCoro::Task<void> restore() override { co_return; }
    QCoro::Task<void> show() override { co_return; }
    QCoro::Task<void> focus() override { co_return; }
    QCoro::Task<void> minimize() override { co_return; }
    QCoro::Task<void> setTitle(QString) override { co_return; }
};

// Set ZEMBRA_SCREENSHOT_DIR to look at the page.
void screenshot(QWidget* widget, const QString& name)
{
    // An unset or empty variable skips the grab, so ordinary runs write no image. The result of
    // the save is not checked and cannot fail a test.
    const QString dir = qEnvironmentVariable("ZEMBRA_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

class HostScreenPageTest : public ::testing::Test {
protected:
    // Takes a factory, not a store, so the receiver creates and owns the store it uses. The
    // returned page holds a pointer to the fixture's window and must be destroyed before the
    // fixture; a local in the test body is.
    std::unique_ptr<HostScreen> page(std::function<std::unique_ptr<zembra::KeychainStore>()> keychain)
    {
        // The exit handler does nothing, so a receiver that asks to exit cannot end the test
        // process.
        auto screen = std::make_unique<HostScreen>(HostScreen::Options{
            .platform = {.apiBaseUrl = backend->baseUrl(),
                         .packageId = backend->packageId(),
                         .packageToken = backend->packageToken(),
                         .keychain = std::move(keychain),
                         .window = &window,
                         .exitProcess = [](int) {},
                         .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {}},
        });
        screen->resize(980, 680);
        // Qt reports a child as visible only while its ancestors are shown; without this the
        // isVisible() checks below would be false whatever the page displays.
        screen->show();
        return screen;
    }

    std::unique_ptr<BackendProcess> backend = BackendProcess::start();
    StillWindow window;
};

TEST_F(HostScreenPageTest, ShowsTheWaitingReceiverWithItsChat)
{
    // The store starts empty, so there is no identity to reuse and the device has to enrol before
    // it goes online.
    auto screen = page([] { return std::make_unique<zembra::MemoryKeychainStore>(); });
    ASSERT_TRUE(waitUntil([&] { return screen->state().online(); }, 15s));
    // The button is null until the page has built it, so it gets its own wait before being
    // dereferenced below.
    ASSERT_TRUE(waitUntil([&] { return screen->chatButton() != nullptr; }));
    EXPECT_EQ(zembra::StatusChip::label(screen->statusChip()->state()), "Online / in attesa");
    EXPECT_FALSE(screen->errorLabel()->isVisible());
    EXPECT_FALSE(screen->resetButton()->isVisible());
    EXPECT_FALSE(screen->goOnlineButton()->isVisible());
    EXPECT_EQ(screen->chatButton()->button()->text(), "Chat con il tecnico");
    screenshot(screen.get(), "host_screen_online");
}

TEST_F(HostScreenPageTest, ARefusedDeviceShowsTheErrorAndTheButtonToEnrolAgain)
{
    auto keychain = std::make_shared<zembra::MemoryKeychainStore>();
    runTask(keychain->write(QStringLiteral("zembra.deviceId"), QStringLiteral("gone-device")));
    runTask(keychain->write(QStringLiteral("zembra.deviceToken"), QStringLiteral("gone-token")));
    // The factory must give up a unique_ptr, yet the test needs to read the same items afterwards.
    // This wrapper is owned by the receiver and forwards to the store both share.
    struct Borrowed : zembra::KeychainStore {
        std::shared_ptr<zembra::MemoryKeychainStore> store;
        QCoro::Task<std::optional<QString>> read(QString key) override { return store->read(key); }
        QCoro::Task<void> write(QString key, QString value) override { return store->write(key, value); }
        QCoro::Task<void> remove(QString key) override { return store->remove(key); }
    };
    auto screen = page([keychain] {
        auto borrowed = std::make_unique<Borrowed>();
        borrowed->store = keychain;
        return borrowed;
    });
    // Waits on the chip, not on the state object, so the page has already taken in the failure.
    ASSERT_TRUE(waitUntil([&] { return screen->statusChip()->state() == zembra::RemoteSessionState::failed; }, 15s));
    EXPECT_EQ(screen->errorLabel()->text(), "HTTP 403: device_not_active");
    EXPECT_TRUE(screen->errorLabel()->isVisible());
    EXPECT_EQ(screen->resetButton()->text(), "Registra di nuovo il dispositivo");
    EXPECT_TRUE(screen->resetButton()->isVisible());
    screenshot(screen.get(), "host_screen_failed");

    // click() returns before the new enrolment has finished, hence the wait on the chip.
    screen->resetButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->statusChip()->state() == zembra::RemoteSessionState::connecting; }, 15s));
    EXPECT_NE(keychain->items().value(QStringLiteral("zembra.deviceId")), "gone-device");
}

}  // namespace
