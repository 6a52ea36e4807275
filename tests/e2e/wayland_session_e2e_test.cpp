// The real receiver program on a headless GNOME Wayland desktop serves a technician end to end:
// it goes online, is claimed, asks the person through the desktop portal's dialog when the
// session starts, shares the screen and takes pointer and keys. The technician's side is this
// test (the master client, the session signalling and the viewer session of the app library);
// the person answers the dialog through mutter's own API. Runs inside headless_gnome_session.sh.

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/e2e/e2e_programs.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"
#include "tests/support/wayland/mutter_driver.h"
#include "tests/support/wayland/wayland_client_process.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spin;
using test::waitUntil;

const QColor paintedColor(200, 30, 160);

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

TEST(WaylandSessionE2E, ServesATechnicianAfterThePersonSharesTheScreenWithInteraction)
{
    QTemporaryDir state;
    QTemporaryDir home;
    ASSERT_TRUE(state.isValid() && home.isValid());
    qputenv("XDG_CONFIG_HOME", state.path().toUtf8());
    std::unique_ptr<test::BackendProcess> backend = test::startBuildBackend();
    ASSERT_TRUE(backend);
    FirebaseAuth auth({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    ZembraMasterApi master({.idTokenProvider = [&auth] { return auth.idToken(); }, .baseUrl = backend->baseUrl()});
    ZembraCloudApi api({.baseUrl = backend->baseUrl()});

    test::MutterDriver person;
    ASSERT_TRUE(person.started());
    test::WaylandClientProcess client;
    ASSERT_TRUE(client.start()) << client.error().toStdString();
    ASSERT_TRUE(client.paint(paintedColor));

    // The person's session: this desktop's bus and portal, the program's own HOME and keychain;
    // its window off screen, since Qt's Wayland platform is not installed here.
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QProcessEnvironment environment = test::desktopEnvironment(home.path(), bus, QString());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    test::FakeNotificationDaemon notifications(QDBusConnection::sessionBus(), {});
    // The portal started a locked keyring on this bus already: an unlocked one takes its place.
    QProcess keyring;
    keyring.setProcessEnvironment(environment);
    keyring.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                         QStringLiteral("printf %s pw | gnome-keyring-daemon --replace --unlock "
                                                        "--components=secrets >/dev/null")});
    ASSERT_TRUE(keyring.waitForFinished(20000));
    ASSERT_EQ(keyring.exitCode(), 0) << keyring.readAllStandardError().toStdString();
    test::E2eProgram receiver;
    ASSERT_TRUE(receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {}, environment));

    const std::optional<MasterDevice> device = test::waitForListedDevice(
        master, backend->tenantId(), QString(), [](const MasterDevice& d) { return d.online && !d.busy; }, 60s);
    ASSERT_TRUE(device) << receiver.output().toStdString();
    const MasterDeviceClaim claim = runTask(master.claimDevice(device->deviceId, backend->tenantId()));
    CloudSignalingChannel signaling({
        .api = &api,
        .role = QStringLiteral("operator"),
        .sessionId = claim.sessionId,
        .token = claim.operatorToken,
        .peerName = device->displayName,
        .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
    });
    RtcVideoRenderer renderer;
    std::vector<bool> inputGrants;
    RemoteControlViewer viewer({
        .signaling = &signaling,
        .turnIceServersLoader = []() -> QCoro::Task<std::vector<Json>> { co_return std::vector<Json>{}; },
        .onScreenStream =
            [&renderer](std::shared_ptr<RtcMediaStream> stream) {
                if (stream && !stream->videoTracks().isEmpty()) {
                    renderer.setSource(stream->videoTracks().first());
                }
            },
        .onMacRemoteInput = [&inputGrants](bool granted) { inputGrants.push_back(granted); },
    });
    runTask(viewer.start());

    // The session start asks the person; they allow interaction and share.
    ASSERT_TRUE(person.waitForDialog(60000)) << receiver.output().toStdString();
    person.click(test::MutterDriver::interactionSwitch[0], test::MutterDriver::interactionSwitch[1]);
    person.click(test::MutterDriver::shareButton[0], test::MutterDriver::shareButton[1]);

    ASSERT_TRUE(waitUntil([&] { return viewer.state() == RemoteSessionState::connected; }, 60s))
        << receiver.output().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage frame = renderer.frame();
            return !frame.isNull() && near(frame.pixelColor(frame.width() / 2, frame.height() / 2), paintedColor);
        },
        30s))
        << "no frame showing the client's colour\n"
        << receiver.output().toStdString();

    ASSERT_TRUE(waitUntil([&] { return !inputGrants.empty() && inputGrants.back(); }, 20s));
    viewer.sendInput({{"type", "MouseMove"}, {"x", 0.25}, {"y", 0.5}});
    EXPECT_FALSE(client.waitForLine(QStringLiteral("MOTION 479.8 539.5"), 10s).isEmpty());
    viewer.sendInput({{"type", "MouseDown"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}});
    viewer.sendInput({{"type", "MouseUp"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}});
    EXPECT_FALSE(client.waitForLine(QStringLiteral("BUTTON 272 0"), 10s).isEmpty());
    // The compositor's keyboard appears with the first key, which no client sees.
    EXPECT_TRUE(waitUntil(
        [&] {
            viewer.sendInput({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
            viewer.sendInput({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
            return !client.waitForLine(QStringLiteral("KEY 30 0 a"), 500ms).isEmpty();
        },
        15s));

    runTask(viewer.dispose());
    runTask(signaling.dispose());
    renderer.dispose();
}

}  // namespace
}  // namespace zembra
