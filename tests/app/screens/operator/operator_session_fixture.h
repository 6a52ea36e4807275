/*
 * Puts an operator screen in a shown window, backed by a backend process, with a test host playing
 * the device at the other end. startScreen comes first, because it fills the members that
 * connectHost reads. connectHost then claims the enrolled receiver, takes the session id and token
 * from a second heartbeat, and starts the host on the signalling channel. TearDown removes the
 * screen before the peer it talks to.
 */
#pragma once

// An operator screen against a real peer: the screen claims a receiver at the real backend, and a
// host-side peer answers on the session's signalling channel and sends a test pattern as video.

#include "app/screens/operator/operator_screen.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "platform/window/window_manager.h"
#include "tests/support/backend_process.h"
#include "tests/support/protocol_test_host.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace zembra::test {

// Screenshots for a person to look at, when the run asks for them.
inline void screenshot(QWidget* widget, const char* name)
{
    const QByteArray folder = qgetenv("ZEMBRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        // save creates no folder and its result is dropped, so a folder that does not exist gives
        // no picture and no test failure.
        widget->grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }
}

class OperatorSessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static, so the folder stays on disk for the whole suite; a plain local would be deleted
        // on return and leave the variable naming nothing.
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    // The backend, a signed-in operator, one online receiver and the screen in a shown window.
    void startScreen(OperatorSessionSettings settings, bool canManageDevices)
    {
        backend = BackendProcess::start();
        auth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        // The provider asks auth whenever a token is wanted instead of keeping one, so auth must
        // outlive master.
        master = std::make_unique<ZembraMasterApi>(
            ZembraMasterApi::Options{.idTokenProvider = [this] { return auth->idToken(); }, .baseUrl = backend->baseUrl()});
        cloud = std::make_unique<ZembraCloudApi>(ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
        devices = std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = SecureDeviceCredentialStore(std::make_unique<MemoryKeychainStore>()),
            .packageId = backend->packageId(),
            .packageToken = backend->packageToken(),
            .baseUrl = backend->baseUrl(),
        });
        receiver = runTask(devices->enroll(QStringLiteral("Mac di Anna")));
        // connectHost searches the loaded list once without waiting, so the receiver has to be
        // online before the screen loads its hosts.
        runTask(devices->heartbeat({.displayName = QStringLiteral("Mac di Anna"), .identity = receiver}));

        window = std::make_unique<QWidget>();
        window->resize(1400, 640);
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
        window->show();
        // Keyboard focus needs an active window.
        QApplication::setActiveWindow(window.get());
        runTask(WindowManager::instance().ensureInitialized(window.get()));
        // settings is the caller's copy. The base URL and the preferences are overwritten whatever
        // the test passed in.
        settings.apiBaseUrl = backend->baseUrl();
        settings.preferences = &preferences;
        screen = new OperatorScreen({
            .masterApi = master.get(),
            .tenantId = backend->tenantId(),
            .canManageDevices = canManageDevices,
            .session = settings,
        });
        // Adding the screen to the layout makes it a child of the window, which then owns and
        // deletes it.
        window->layout()->addWidget(screen);
        ASSERT_TRUE(waitUntil([&] { return screen->hostsLoaded() && screen->isVisible(); }));
    }

    void TearDown() override
    {
        // The order matters: the window deletes the screen, then the host goes while the channel
        // it was given as a raw pointer still exists, and the channel is disposed of last. screen
        // dangles from here on.
        window.reset();
        host.reset();
        // Null when the test never got as far as opening the channel in connectHost.
        if (deviceSignal) {
            runTask(deviceSignal->dispose());
        }
    }

    // Claims through "Connetti", then answers as the receiver would with `capabilities`; `reply`
    // answers the control requests (empty: the host's own answers).
    void connectHost(HostCapabilities capabilities, std::function<std::optional<Json>(const Json&)> reply = {})
    {
        using namespace std::chrono_literals;
        const auto found = std::find_if(screen->hosts().begin(), screen->hosts().end(),
                                        [&](const OnlineHost& h) { return h.deviceId == receiver.deviceId; });
        ASSERT_NE(found, screen->hosts().end());
        screenshot(window.get(), "host-list");
        screen->connectToHost(*found);
        ASSERT_TRUE(waitUntil([&] { return screen->sessionId().has_value() && !screen->isConnecting(); }));
        screenshot(window.get(), "host-list-waiting");
        // The device side learns of the claim only by asking again with the same identity; the
        // answer carries the session id and token.
        const DeviceHeartbeat assigned =
            runTask(devices->heartbeat({.displayName = QStringLiteral("Mac di Anna"), .identity = receiver}));
        // The wait above made sure the screen has an id, so equality also proves that the assigned
        // id is set before it is dereferenced.
        ASSERT_EQ(assigned.assignedSessionId, screen->sessionId());
        deviceSignal = std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = cloud.get(), .role = QStringLiteral("device"), .sessionId = *assigned.assignedSessionId,
            .token = *assigned.sessionToken});
        host = std::make_unique<ProtocolTestHost>(ProtocolTestHost::Options{
            .signaling = deviceSignal.get(),
            .capabilities = capabilities,
            .videoTrack = pattern.track(),
            .reply = std::move(reply),
        });
        runTask(host->start());
        ASSERT_TRUE(waitUntil([&] { return screen->sessionState() == RemoteSessionState::connected; }, 30s));
        // The first decoded frame can take long when every core is busy with other tests.
        ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType(QStringLiteral("DesktopVideoReady")).isEmpty(); }, 60s));
    }

    std::unique_ptr<BackendProcess> backend;
    QTemporaryDir preferencesDir;
    // Initialised from preferencesDir, which therefore has to be declared first.
    Preferences preferences{preferencesDir.filePath(QStringLiteral("preferences.json"))};
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<ZembraMasterApi> master;
    std::unique_ptr<ZembraCloudApi> cloud;
    std::unique_ptr<ZembraDeviceApi> devices;
    DeviceIdentity receiver;
    std::unique_ptr<QWidget> window;
    // Not owned here; valid from startScreen until the window is reset.
    OperatorScreen* screen = nullptr;
    WebrtcTestPattern pattern{QSize(640, 360), 15};
    std::unique_ptr<CloudSignalingChannel> deviceSignal;
    std::unique_ptr<ProtocolTestHost> host;
};

}  // namespace zembra::test
