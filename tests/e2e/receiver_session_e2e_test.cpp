// The real receiver program serves a technician end to end: it goes online by itself, is claimed,
// shares its screen, takes pointer and keys, chats both ways, returns online and shuts down when
// removed from the queue. The technician's side is this test: the master client, the session
// signalling and the viewer session of the app library.

#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/backend_process.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <poll.h>

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace std::chrono_literals;
using zembra::Json;
using zembra::RemoteSessionState;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::spin;
using zembra::test::waitUntil;

namespace {

// The receiver's display is started at this size, and the test converts positions with it: pointer
// targets are divided by it into fractions, and the painted strip's centre is scaled from it into
// frame pixels.
constexpr QSize screenSize(1280, 800);
// A strip of the root window that no window covers: the receiver's window is centred, the probe on the left.
const QRect paintedStrip(1160, 0, 120, 800);
// Far from black, white and grey in its channels, so that near() with its wide tolerance does not
// take an ordinary desktop or window colour for it.
const QColor paintedColor(200, 30, 160);
// The probe's strip on the left, where the technician's pointer goes.
constexpr int probeWidth = 140;

// A client on the receiver's display: a window over the left strip that reports the input
// reaching it, and the keyboard of a person typing into the receiver's dialogs.
class InputProbe {
public:
    // If the display cannot be opened, `_display` stays null and no window exists. ready() has to
    // be checked before the other methods, which pass the pointer straight to Xlib.
    InputProbe(const QString& name, int width, int height)
    {
        _display = XOpenDisplay(name.toLocal8Bit().constData());
        if (!_display) {
            return;
        }
        XSetWindowAttributes attributes{};
        // Override-redirect keeps a window manager from moving or framing the window, so it stays
        // at 0,0 over the left strip. No manager gives it the keyboard either, which is why
        // focus() sets that itself.
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                                KeyReleaseMask | StructureNotifyMask;
        _window = XCreateWindow(_display, DefaultRootWindow(_display), 0, 0, unsigned(width), unsigned(height), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                &attributes);
        XMapRaised(_display, _window);
        XEvent event;
        // XSetInputFocus fails with BadMatch on a window that is not viewable, and Xlib's default
        // error handler ends the process. So the loop blocks until MapNotify, passing over other
        // structure events, before focus() runs.
        do {
            XWindowEvent(_display, _window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        focus();
    }
    ~InputProbe()
    {
        // Closing the connection also destroys the window made through it, so there is no separate
        // XDestroyWindow.
        if (_display) {
            XCloseDisplay(_display);
        }
    }

    bool ready() const { return _display != nullptr; }
    Display* display() const { return _display; }

    // Pointer events go to the topmost window under the pointer and key events to the focused one,
    // so both are set. The XSync returns after the server has handled the requests: input injected
    // over another connection afterwards finds the probe in place.
    void focus()
    {
        XRaiseWindow(_display, _window);
        XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
        XSync(_display, False);
    }

    // The next `count` events of the given types, or fewer after 5 s.
    std::vector<XEvent> next(std::size_t count, std::vector<int> types)
    {
        // Events of other types are taken off the queue and dropped, not kept for a later call.
        // Asking for button events therefore discards pending motion, and a caller must ask in the
        // order in which the input is sent.
        std::vector<XEvent> events;
        QElapsedTimer clock;
        clock.start();
        while (events.size() < count && clock.elapsed() < 5000) {
            // XPending flushes requests and reads what has arrived, so it comes before the poll:
            // an event already in Xlib's own queue would not make the socket readable. The 50 ms
            // limit on the poll lets the loop look at its 5 s deadline again when nothing comes.
            if (XPending(_display) == 0) {
                pollfd connection{ConnectionNumber(_display), POLLIN, 0};
                poll(&connection, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(_display, &event);
            if (std::find(types.begin(), types.end(), event.type) != types.end()) {
                events.push_back(event);
            }
        }
        return events;
    }

    KeySym keysymOf(unsigned keycode)
    {
        int perKeycode = 0;
        KeySym* symbols = XGetKeyboardMapping(_display, KeyCode(keycode), 1, &perKeycode);
        // Index 0 is the symbol without modifiers, so the key for "a" gives XK_a whatever the
        // state of Shift. A keycode with no mapping gives NoSymbol.
        const KeySym symbol = symbols && perKeycode > 0 ? symbols[0] : NoSymbol;
        XFree(symbols);
        return symbol;
    }

private:
    Display* _display = nullptr;
    Window _window = 0;
};

// The backend at the address the receiver was built for, configured with the build's package.
std::unique_ptr<BackendProcess> startBuildBackend()
{
    // The receiver has this address compiled in and cannot be told another, so the backend has to
    // listen on the port named here. The URL must state its port, since QUrl::port() gives -1 when
    // it does not.
    const QUrl address(QString::fromUtf8(zembra::build_settings::apiBaseUrl));
    zembra::test::BackendConfig config = zembra::test::BackendConfig::standard();
    // The id and token have to equal the ones built into the receiver for it to enrol. The package
    // belongs to the first standard tenant, and the list replaces whatever packages the standard
    // configuration had.
    config.packages = {{.id = QString::fromUtf8(zembra::build_settings::deploymentPackageId),
                        .token = QString::fromUtf8(zembra::build_settings::deploymentPackageToken),
                        .tenantId = config.tenants.front().id}};
    config.port = quint16(address.port());
    return BackendProcess::start(config);
}

// Types lower-case text and keys on the receiver's display, as a person at it would.
void typeOnDisplay(Display* display, const QString& text)
{
    // For Latin-1 characters the keysym equals the code point: "c" is U+0063 and XK_c is 0x63. No
    // Shift is pressed, so an upper-case letter would come out as its lower-case one.
    for (QChar c : text) {
        const KeySym symbol = c == QLatin1Char(' ') ? XK_space : KeySym(c.unicode());
        const KeyCode code = XKeysymToKeycode(display, symbol);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    // The fake events wait in Xlib's output buffer until a flush. XSync sends them and returns
    // once the server has processed them, so the text is on its way before a following pressKey().
    XSync(display, False);
}

// For keys that have no character of their own to type, such as Return and Escape. The key goes to
// whichever window has the focus, not to the connection that sends it.
void pressKey(Display* display, KeySym symbol)
{
    const KeyCode code = XKeysymToKeycode(display, symbol);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

// Video encoding shifts colours, so a channel may differ by up to 39. Against the painted colour,
// red passes from 161 to 239, green from 0 to 69 and blue from 121 to 199.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

// Holds both ends of a session: the receiver as a child process with its own display, bus and
// home, and the technician's clients inside the test process. SetUp() prepares the backend and the
// signed-in clients; the test itself starts the display, the receiver, the signalling and the
// viewer, because each needs something made before it.
class ReceiverSessionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests the first character of the C string, so a build with an empty id stops here,
        // before a backend is started.
        ASSERT_TRUE(*zembra::build_settings::deploymentPackageId)
            << "the build has no deployment package (scripts/build generates local/deployment-package.env)";
        // Both ends use the build's ICE servers: only loopback, never a public STUN server.
        ASSERT_STREQ(zembra::build_settings::stunUrls, "") << "configure with -DZEMBRA_STUN_URLS= (scripts/build does)";
        // This is the test process's own configuration directory. The receiver gets a different
        // one under `home`, so the two ends share no settings on disk.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        backend = startBuildBackend();
        auth = std::make_unique<zembra::FirebaseAuth>(
            zembra::FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        // The result is not used: the sign-in stays in `auth`, and the master client fetches a
        // token from there through its callback. The sign-in must come before the first master
        // request.
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        master = std::make_unique<zembra::ZembraMasterApi>(zembra::ZembraMasterApi::Options{
            .idTokenProvider = [this] { return auth->idToken(); }, .baseUrl = backend->baseUrl()});
        api = std::make_unique<zembra::ZembraCloudApi>(zembra::ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
    }

    // On the full path the test has already reset the viewer and the signalling, and the receiver
    // has exited. These steps matter when an assertion returned early. The viewer goes first
    // because it holds a plain pointer to the signalling channel.
    void TearDown() override
    {
        if (viewer) {
            runTask(viewer->dispose());
        }
        if (signaling) {
            runTask(signaling->dispose());
        }
        renderer.dispose();
        if (receiver.state() != QProcess::NotRunning) {
            // A polite request first, with 5 s to shut down, then a kill, so that a hung receiver
            // does not outlive the test.
            receiver.terminate();
            if (!receiver.waitForFinished(5000)) {
                receiver.kill();
                receiver.waitForFinished(2000);
            }
        }
    }

    void startReceiver()
    {
        ASSERT_TRUE(home.isValid());
        QDir(home.path()).mkpath(QStringLiteral("run"));
        // The runtime directory holds sockets and must be accessible to its owner alone (mode
        // 0700), which mkpath does not ensure under the usual umask.
        QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                         QFileDevice::ExeOwner);
        // Starts from the system environment so that PATH and the like remain, then replaces what
        // would lead to the user's own files, bus and display.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        environment.insert(QStringLiteral("DISPLAY"), display.name());
        // Forces Qt's X11 backend, so that the receiver opens on the test's display even when the
        // tests run inside a Wayland session.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

        // The receiver's keychain: gnome-keyring on the private bus, unlocked with a throwaway password.
        QProcess keyring;
        keyring.setProcessEnvironment(environment);
        // The daemon reads the password from its standard input, and printf adds no newline that
        // would become part of it. A pipeline's exit status is that of its last command, so the
        // check below sees the daemon's result. The keyring gets the same environment as the
        // receiver, and so the same bus and home.
        keyring.start(QStringLiteral("sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null")});
        ASSERT_TRUE(keyring.waitForFinished(20000));
        ASSERT_EQ(keyring.exitCode(), 0) << keyring.readAllStandardError().toStdString();

        receiver.setProcessEnvironment(environment);
        // Standard error stays apart from standard output, since receiverOutput() reads that
        // channel alone.
        receiver.setProcessChannelMode(QProcess::SeparateChannels);
        receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {});
        ASSERT_TRUE(receiver.waitForStarted(10000));
    }

    std::optional<zembra::MasterDevice> onlineDevice()
    {
        for (const zembra::MasterDevice& device : runTask(master->listDevices(backend->tenantId()))) {
            if (device.online) {
                return device;
            }
        }
        return std::nullopt;
    }

    // Asks the backend for a fresh list about every 300 ms and returns a copy of the first device
    // that meets the condition, or nothing once the limit has passed. The copy shows the device as
    // it was then and does not follow later changes.
    std::optional<zembra::MasterDevice> waitForDevice(std::function<bool(const zembra::MasterDevice&)> condition,
                                                      std::chrono::milliseconds limit)
    {
        std::optional<zembra::MasterDevice> found;
        waitUntil(
            [&] {
                for (const zembra::MasterDevice& device : runTask(master->listDevices(backend->tenantId()))) {
                    if (condition(device)) {
                        found = device;
                        return true;
                    }
                }
                spin(300ms);
                return false;
            },
            limit);
        return found;
    }

    // Reading empties the buffer: a call returns what has arrived since the previous one, not the
    // whole log.
    QString receiverOutput() { return QString::fromUtf8(receiver.readAllStandardError()); }

    // A tap on the receiver's newest chat notification; its dialog opens focused.
    void tapLatestNotification(std::size_t count)
    {
        // `count` is the total since the daemon started, not the number of new ones: the first
        // chat message waits for 1, the second for 2. Without it, back() could still be the
        // earlier notification.
        ASSERT_TRUE(waitUntil([&] { return daemon->notifications().size() >= count; }, 40s)) << receiverOutput().toStdString();
        // "default" is the desktop notification standard's action for activating the notification
        // itself rather than one of its buttons.
        daemon->invokeAction(daemon->notifications().back().serverId, QStringLiteral("default"));
    }

    // Members are destroyed in reverse order, and the declarations rely on it: the viewer goes
    // before the signalling it points to, that before `api`, and the receiver's process before its
    // bus, display and backend.
    QTemporaryDir config;
    QTemporaryDir home;
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<zembra::FirebaseAuth> auth;
    std::unique_ptr<zembra::ZembraMasterApi> master;
    std::unique_ptr<zembra::ZembraCloudApi> api;
    zembra::test::WebrtcXvfbDisplay display;
    zembra::test::PrivateSessionBus bus;
    std::unique_ptr<zembra::test::FakeNotificationDaemon> daemon;
    QProcess receiver;
    std::unique_ptr<zembra::CloudSignalingChannel> signaling;
    std::unique_ptr<zembra::RemoteControlViewer> viewer;
    zembra::RtcVideoRenderer renderer;
    std::vector<RemoteSessionState> states;
    // The grants in order of arrival; the last entry is the current state, so a grant that was
    // withdrawn again does not count.
    std::vector<bool> inputGrants;
};

// One long run, because each stage needs the state left by the one before: the claim needs a
// queued device, chat and input need a session, and the removal needs a receiver that is back in
// the queue.
TEST_F(ReceiverSessionE2E, ServesATechnicianAndShutsDownWhenRemovedFromTheQueue)
{
    ASSERT_TRUE(display.start(screenSize)) << display.error().toStdString();
    ASSERT_FALSE(bus.address().isEmpty()) << bus.failure().toStdString();
    // The display name and bus address go into the receiver's environment, and its notifications
    // need a daemon on that bus, so these are ready before startReceiver().
    daemon = std::make_unique<zembra::test::FakeNotificationDaemon>(bus.connect(QStringLiteral("notifications")),
                                                                    zembra::test::FakeNotificationDaemon::Options{});
    ASSERT_TRUE(daemon->isRegistered());
    display.fill(paintedStrip, paintedColor);
    InputProbe probe(display.name(), probeWidth, screenSize.height());
    ASSERT_TRUE(probe.ready());
    startReceiver();

    // It enrols, goes online and waits in the queue by itself.
    std::optional<zembra::MasterDevice> device =
        waitForDevice([](const zembra::MasterDevice& d) { return d.online && !d.busy; }, 40s);
    ASSERT_TRUE(device) << receiverOutput().toStdString();

    // The claim gives the session id and the operator's token. The signalling channel uses both,
    // and the release at the end needs the same pair.
    const zembra::MasterDeviceClaim claim = runTask(master->claimDevice(device->deviceId, backend->tenantId()));
    // Filled by reference from the subscription below. Declared before it, so it is still alive
    // when the subscription is destroyed.
    std::vector<zembra::SessionChatMessage> chat;
    signaling = std::make_unique<zembra::CloudSignalingChannel>(zembra::CloudSignalingChannel::Options{
        .api = api.get(),
        .role = QStringLiteral("operator"),
        .sessionId = claim.sessionId,
        .token = claim.operatorToken,
        .peerName = device->displayName,
        .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
    });
    zembra::EventSubscription chatSubscription =
        signaling->onChatMessage([&chat](const zembra::SessionChatMessage& message) { chat.push_back(message); });
    // The loader returns no TURN servers, and SetUp() has checked that no STUN server is built in,
    // so the peers can connect by their own local addresses alone.
    viewer = std::make_unique<zembra::RemoteControlViewer>(zembra::RemoteControlViewer::Options{
        .signaling = signaling.get(),
        .turnIceServersLoader = []() -> QCoro::Task<std::vector<Json>> { co_return std::vector<Json>{}; },
        .onState = [this](RemoteSessionState state) { states.push_back(state); },
        .onScreenStream =
            [this](std::shared_ptr<zembra::RtcMediaStream> stream) {
                // A null stream or one without video leaves the renderer on its current source.
                if (stream && !stream->videoTracks().isEmpty()) {
                    renderer.setSource(stream->videoTracks().first());
                }
            },
        .onMacRemoteInput = [this](bool granted) { inputGrants.push_back(granted); },
    });
    runTask(viewer->start());
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == RemoteSessionState::connected; }, 60s))
        << receiverOutput().toStdString();

    // The receiver's screen: the strip painted on its display arrives in the video.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage frame = renderer.frame();
            if (frame.isNull()) {
                return false;
            }
            // The video may be smaller than the screen, so the strip's centre (1219, 399) is
            // scaled: in a 640x400 frame it is (609, 199). Multiplying before dividing matters, as
            // 1219 / 1280 in integers would be 0.
            const QPoint inside(frame.width() * (paintedStrip.center().x()) / screenSize.width(),
                                frame.height() * paintedStrip.center().y() / screenSize.height());
            return near(frame.pixelColor(inside), paintedColor);
        },
        30s))
        << "no frame showing the painted strip";

    // Pointer and keys reach the display once the receiver grants input.
    ASSERT_TRUE(waitUntil([&] { return !inputGrants.empty() && inputGrants.back(); }, 20s));
    probe.focus();
    // Pointer positions travel as fractions of the screen: 70 / 1280 is the middle of the
    // 140-pixel probe, and 0.5 of 800 is row 400. The checks allow 2 pixels for rounding.
    const double x = 70.0 / screenSize.width();
    const double y = 0.5;
    viewer->sendInput({{"type", "MouseMove"}, {"x", x}, {"y", y}});
    std::vector<XEvent> moved = probe.next(1, {MotionNotify});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0].xmotion.x_root, 70, 2);
    EXPECT_NEAR(moved[0].xmotion.y_root, 400, 2);
    // Button 0 in the message is the primary button, which X numbers 1.
    viewer->sendInput({{"type", "MouseDown"}, {"x", x}, {"y", y}, {"button", 0}});
    viewer->sendInput({{"type", "MouseUp"}, {"x", x}, {"y", y}, {"button", 0}});
    std::vector<XEvent> clicked = probe.next(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(clicked.size(), 2u);
    EXPECT_EQ(clicked[0].xbutton.button, 1u);
    probe.focus();
    // The upper half of the value is the HID keyboard page (7) and the lower half usage 4, the "a"
    // key. The check goes through the display's own keymap, so it does not depend on a fixed
    // keycode.
    viewer->sendInput({{"type", "KeyDown"}, {"usbHidUsage", 0x70004}});
    viewer->sendInput({{"type", "KeyUp"}, {"usbHidUsage", 0x70004}});
    std::vector<XEvent> keys = probe.next(2, {KeyPress, KeyRelease});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(probe.keysymOf(keys[0].xkey.keycode), KeySym(XK_a));

    // Session chat both ways: the technician writes, the person taps the notification and answers.
    runTask(signaling->sendChatMessage(QStringLiteral("Buongiorno, sono il tecnico")));
    tapLatestNotification(1);
    EXPECT_EQ(daemon->notifications().back().body, "Buongiorno, sono il tecnico");
    // Typed keys go to the focused window, and the probe was the last to take the focus. The pause
    // gives the dialog time to open and take it over; without that the text would land in the
    // probe.
    spin(1500ms);
    typeOnDisplay(probe.display(), QStringLiteral("ciao sessione"));
    pressKey(probe.display(), XK_Return);
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::any_of(chat.begin(), chat.end(), [](const zembra::SessionChatMessage& m) {
                return m.senderRole == "device" && m.text == "ciao sessione";
            });
        },
        20s))
        << receiverOutput().toStdString();
    pressKey(probe.display(), XK_Escape);

    // Device chat both ways: the receiver learns of the message from its session heartbeat.
    std::optional<zembra::MasterDevice> withChat =
        waitForDevice([&](const zembra::MasterDevice& d) { return d.deviceId == device->deviceId && !d.chatGeneration.isEmpty(); }, 20s);
    ASSERT_TRUE(withChat);
    // The generation from the device list names the conversation. The same value is used to send
    // here and to list the replies below.
    zembra::ZembraMasterApi::DeviceChatRequest send{.action = QStringLiteral("send"),
                                                     .deviceId = device->deviceId,
                                                     .generation = withChat->chatGeneration,
                                                     .tenantId = backend->tenantId(),
                                                     .text = QStringLiteral("Scrivo anche in chat")};
    runTask(master->deviceChat(send));
    tapLatestNotification(2);
    EXPECT_EQ(daemon->notifications().back().body, "Scrivo anche in chat");
    spin(1500ms);
    typeOnDisplay(probe.display(), QStringLiteral("ciao chat"));
    pressKey(probe.display(), XK_Return);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Replies in the device chat do not come through the session's subscription, so the
            // test asks the backend for the messages until the answer is among them.
            zembra::ZembraMasterApi::DeviceChatRequest list{.action = QStringLiteral("list"),
                                                             .deviceId = device->deviceId,
                                                             .generation = withChat->chatGeneration,
                                                             .tenantId = backend->tenantId()};
            const Json reply = runTask(master->deviceChat(list));
            for (const Json& message : reply["messages"]) {
                if (message["senderRole"] == "device" && message["text"] == "ciao chat") {
                    return true;
                }
            }
            spin(300ms);
            return false;
        },
        20s))
        << receiverOutput().toStdString();
    pressKey(probe.display(), XK_Escape);

    // The technician ends the session: the receiver is back online and listed again.
    runTask(viewer->dispose());
    // The viewer is gone before the session is released and the signalling closed, since it still
    // points to that channel. The resets also make TearDown() skip both.
    viewer.reset();
    runTask(api->releaseSession(QStringLiteral("operator"), claim.sessionId, claim.operatorToken));
    runTask(signaling->dispose());
    signaling.reset();
    // Both flags count: a device that is online but busy would still be held by the session.
    std::optional<zembra::MasterDevice> back = waitForDevice(
        [&](const zembra::MasterDevice& d) { return d.deviceId == device->deviceId && d.online && !d.busy; }, 60s);
    ASSERT_TRUE(back) << receiverOutput().toStdString();

    // Removed from the queue with a shutdown: the next queue heartbeat ends the program with 0.
    ASSERT_TRUE(runTask(master->removeDeviceFromQueue(device->deviceId, backend->tenantId())));
    ASSERT_TRUE(receiver.waitForFinished(60000)) << receiverOutput().toStdString();
    // An exit code has a meaning only after a normal exit, so a crash is told apart first.
    EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver.exitCode(), 0);
    // Leaving the queue does not take the device off the tenant's list: its entry must still be
    // found, now offline.
    std::optional<zembra::MasterDevice> offline = waitForDevice(
        [&](const zembra::MasterDevice& d) { return d.deviceId == device->deviceId && !d.online; }, 10s);
    EXPECT_TRUE(offline);
}

}  // namespace
