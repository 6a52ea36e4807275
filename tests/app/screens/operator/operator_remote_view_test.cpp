// The remote view against a real peer: the operator screen claims a receiver at the real backend,
// a host-side peer answers on the session's signalling channel and sends a test pattern as video.

#include "app/screens/operator/operator_remote_toolbar.h"
#include "app/screens/operator/operator_screen.h"
#include "tests/app/screens/operator/operator_session_fixture.h"
#include "tests/app/screens/operator/shown_tool_tip.h"

#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/session/protocol/jpeg_frame_chunks.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/theme/zembra_theme.h"
#include "app/widgets/remote_surfaces.h"
#include "app/widgets/sliding_top_panel.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "platform/window/window_manager.h"
#include "tests/support/backend_process.h"
#include "tests/support/generated_file.h"
#include "tests/support/protocol_test_host.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;

using test::screenshot;

// Each test starts with an operator screen that is not yet connected and then connects with the
// capabilities it needs. The peer in host records what the operator sends, so most tests act on
// the widgets and then read the recorded messages.
class OperatorRemoteView : public test::OperatorSessionFixture {
protected:
    void SetUp() override { startScreen({}, true); }

    // Claims through "Connetti", then answers as the receiver would.
    void connect(HostCapabilities capabilities)
    {
        int stunRequests = 0;
    connectHost(capabilities, [this, &stunRequests](const Json& message) -> std::optional<Json> {
            const QString type = json::text(message, "type");
            // Replies carry the id of the request they answer, which ties each result to its own
            // question.
            const QString id = json::text(message, "requestId");
            // This edition's host refuses both, with its own texts.
            if (type == QStringLiteral("PowerShellCommand")) {
                // The exit code is -1, the output is empty and the refusal stands in the error
                // text. The PowerShell dialog test expects exactly these pieces in its result
                // label.
                return host_message::powerShellResult(id, -1, {}, QStringLiteral("PowerShell remoto non autorizzato dal PC ospitante."), false);
            }
            if (type == QStringLiteral("LaunchElevatedExecutable")) {
                return host_message::elevatedExecutableResult(
                    id, std::nullopt, std::nullopt, QStringLiteral("Avvio remoto di applicazioni admin non autorizzato dall’host."));
            }
            // Requests not refused above get the test host's ordinary answer.
            return host->answerRequest(message);
        });
    }

    static HostCapabilities macHost(bool inputGranted)
    {
        // macRemoteInput stays true in both variants, so the host is treated as a Mac either way
        // and the argument decides solely whether input is granted. Video quality is off, which is
        // why the quality button reads "Qualità n/d" and is disabled in tests that use this host.
        return {.remoteWallpaperControl = false, .remoteInput = inputGranted, .macRemoteInput = true, .desktopVideoQuality = false};
    }

    // The list is a snapshot of what has arrived so far, so waits call this again on each round
    // instead of keeping the result.
    QList<Json> inputs(const QString& type) const { return host->receivedOfType(type); }

    // Matches the exact visible text, so a reworded menu entry yields null here.
    static QAction* actionNamed(QMenu* menu, const QString& text)
    {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }
    QAction* toolbarMenuAction(const QString& text) const { return actionNamed(screen->toolbar()->viewMenu(), text); }
    QAction* toolsMenuAction(const QString& text) const { return actionNamed(screen->toolbar()->toolsMenu(), text); }
    QDialog* shownDialog(const QString& name) const
    {
        QDialog* dialog = screen->findChild<QDialog*>(name);
        // A dialog that exists but is hidden counts as absent. The same helper can therefore wait
        // for a dialog to open and for it to close.
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }
    QAbstractButton* buttonWithTip(const QString& tip) const
    {
        for (QAbstractButton* button : screen->findChildren<QAbstractButton*>()) {
            // The visibility check matters because a button can keep its tip while hidden, and a
            // person could not click it then.
            if (button->toolTip() == tip && button->isVisible()) {
                return button;
            }
        }
        return nullptr;
    }
};

TEST_F(OperatorRemoteView, ConnectedViewShowsTheVideoAndTheToolbarOfAMacHost)
{
    connect(macHost(true));
    EXPECT_EQ(host->receivedOfType(QStringLiteral("DesktopVideoReady")).size(), 1);
    OperatorRemoteToolbar* toolbar = screen->toolbar();
    // The toolbar starts hidden; the toggle shows it.
    EXPECT_FALSE(screen->controlsVisible());
    screenshot(window.get(), "remote-view-hidden-toolbar");
    QAbstractButton* toggle = buttonWithTip(QStringLiteral("Mostra controlli"));
    ASSERT_TRUE(toggle);
    toggle->click();
    EXPECT_TRUE(screen->controlsVisible());
    ASSERT_TRUE(waitUntil([&] { return toolbar->isVisible(); }));
    test::spin(400ms);
    screenshot(window.get(), "remote-view-toolbar");
    EXPECT_TRUE(toolbar->statusText()->toolTip().startsWith(QStringLiteral("Connesso · ")));
    EXPECT_EQ(toolbar->qualityButton()->text(), QStringLiteral("Qualità n/d"));
    EXPECT_FALSE(toolbar->qualityButton()->isEnabled());
    EXPECT_FALSE(toolbar->monitorButton()->isVisibleTo(toolbar));
    EXPECT_EQ(toolbar->hostName()->toolTip(), QStringLiteral("Mac di Anna"));
    // The codec and encoder are the host's words: shown as it wrote them.
    host->sendControl(host_message::desktopVideoStats({.bitrateKbps = 900, .frameWidth = 640, .frameHeight = 360,
                                                       .codec = QStringLiteral("<b>VP8</b>"),
                                                       .encoderImplementation = QStringLiteral("<img src=x>")}));
    const QString stats = QStringLiteral("Statistiche video in uscita dal QS: 640x360 · 900 kbps · <b>VP8</b> · <img src=x>");
    EXPECT_TRUE(waitUntil([&] { return test::shownToolTip(toolbar->statsButton()->toolTip()) == stats; }))
        << toolbar->statsButton()->toolTip().toStdString();
    EXPECT_TRUE(toolbar->iceSegment(int(IceTransportMode::automatic))->isChecked());
    EXPECT_TRUE(waitUntil([&] { return toolbar->sendFileButton()->isEnabled(); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return screen->remoteSurface() != nullptr; }));
    EXPECT_TRUE(qobject_cast<RemoteVideoMouseSurface*>(screen->remoteSurface()));
    // Hidden again on its own after 4 s.
    ASSERT_TRUE(waitUntil([&] { return !screen->controlsVisible(); }, 8s));
}

TEST_F(OperatorRemoteView, PointerWheelAndKeysReachTheHost)
{
    connect(macHost(true));
    RemotePointerSurface* surface = screen->remoteSurface();
    ASSERT_TRUE(surface);
    const QSize box = surface->size();
    // 16:9 in a wider box: bars left and right.
    const double fittedWidth = std::min(double(box.width()), box.height() * 16.0 / 9.0);
    // Leaves more than 10 pixels of bar on each side, so the press at x = 3 further down is sure
    // to miss the image. A window of another shape stops the test here instead of giving
    // misleading positions.
    ASSERT_LT(fittedWidth + 20, box.width());
    const QPoint centre(box.width() / 2, box.height() / 2);

    // The middle click comes first and the right click second; the indexes into the recorded
    // messages below rely on this order.
    QTest::mousePress(surface, Qt::MiddleButton, {}, centre);
    QTest::mouseRelease(surface, Qt::MiddleButton, {}, centre);
    QTest::mousePress(surface, Qt::RightButton, {}, centre);
    QTest::mouseRelease(surface, Qt::RightButton, {}, centre);
    // A press on the bar beside the image sends nothing.
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(3, centre.y()));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(3, centre.y()));
    // Three buttons are pressed and released, but two releases are expected, since the one on the
    // bar has no counterpart at the host.
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("MouseUp")).size() == 2; }));
    const QList<Json> downs = inputs(QStringLiteral("MouseDown"));
    ASSERT_EQ(downs.size(), 2);
    // The middle button lands as the injector's middle button.
    EXPECT_EQ(downs[0]["button"], 1);
    EXPECT_EQ(downs[1]["button"], 2);
    // Positions travel as fractions of the image, from 0 to 1, so the centre is 0.5 whatever the
    // window size or the remote resolution.
    EXPECT_NEAR(downs[0]["x"].get<double>(), 0.5, 0.01);
    EXPECT_EQ(inputs(QStringLiteral("MouseUp"))[0]["button"], 1);

    // Two hovers in quick succession: one move, with the second point.
    const qsizetype movesBefore = inputs(QStringLiteral("MouseMove")).size();
    QMouseEvent first(QEvent::MouseMove, QPointF(centre.x() - 40, centre.y()), surface->mapToGlobal(QPointF(0, 0)),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent second(QEvent::MouseMove, QPointF(centre.x() + 40, centre.y()), surface->mapToGlobal(QPointF(0, 0)),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent() delivers directly, without a turn of the event loop in between, so both hovers
    // fall into the same sending interval.
    QApplication::sendEvent(surface, &first);
    QApplication::sendEvent(surface, &second);
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("MouseMove")).size() > movesBefore; }));
    // The first move has arrived; the pause gives a second one time to show up and break the count
    // below.
    test::spin(100ms);
    const QList<Json> moves = inputs(QStringLiteral("MouseMove"));
    ASSERT_EQ(moves.size(), movesBefore + 1);
    // The second hover lies 40 pixels right of the centre. With an image 800 pixels wide on screen
    // that is 0.5 + 40 / 800 = 0.55, while the first hover would have given 0.45.
    EXPECT_NEAR(moves.last()["x"].get<double>(), 0.5 + 40.0 / fittedWidth, 0.01);

    // The wheel, zoomed in twice about the middle: the image point under the pointer.
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Aumenta zoom")), "trigger");
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Aumenta zoom")), "trigger");
    // Each step multiplies the scale by 1.2, and 1.2 × 1.2 = 1.44.
    EXPECT_NEAR(screen->viewerTransform().m11(), 1.44, 1e-9);
    RemoteViewerViewport* viewport = screen->viewport();
    // 72 viewport pixels from the centre are 72 / 1.44 = 50 pixels of the unzoomed image, which is
    // the 50 in the expected position below.
    const QPointF at(viewport->width() / 2.0 + 72, viewport->height() / 2.0);
    // An angle of -120 is one notch of a wheel turned down. The host counts downward scrolling as
    // positive, so the sign is turned on the way.
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    ASSERT_TRUE(waitUntil([&] { return !inputs(QStringLiteral("MouseWheel")).isEmpty(); }));
    const Json scroll = inputs(QStringLiteral("MouseWheel")).first();
    EXPECT_GT(scroll["delta_y"].get<double>(), 0);
    EXPECT_NEAR(scroll["x"].get<double>(), 0.5 + 50.0 / (viewport->height() * 16.0 / 9.0), 0.01);
    // Horizontal scrolling is not sent.
    QWheelEvent sideways(at, viewport->mapToGlobal(at), QPoint(), QPoint(120, 0), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
    // Nothing can be awaited for an event that sends nothing. The count of wheel messages at the
    // end of the test shows that this one stayed here.
    QApplication::sendEvent(viewport, &sideways);

    // Keys: the name from the logical key, the HID usage from the physical one while input is granted.
    surface->setFocus();
    // The scan code 38 yields the usage 0x70004 and Qt::Key_A yields the name a. The two are taken
    // from separate fields of the event, so a layout that moves the letters changes the name and
    // not the usage.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"), true);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, 65, 0, 0, QStringLiteral(" "));
    for (QKeyEvent* event : {&press, &repeat, &release, &space}) {
        QApplication::sendEvent(surface, event);
    }
    // The press, its repeat and the space make three; the release is counted apart as the single
    // KeyUp.
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("KeyDown")).size() == 3; }));
    const QList<Json> keyDowns = inputs(QStringLiteral("KeyDown"));
    // The whole object is compared, so an additional field in the message would fail as well.
    EXPECT_EQ(keyDowns[0], (Json{{"type", "KeyDown"}, {"key", "a"}, {"usbHidUsage", 0x70004}}));
    // Held keys repeat as presses over the video.
    EXPECT_EQ(keyDowns[1], keyDowns[0]);
    EXPECT_EQ(keyDowns[2]["key"], "space");
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("KeyUp")).size() == 1; }));
    EXPECT_EQ(inputs(QStringLiteral("KeyUp"))[0], (Json{{"type", "KeyUp"}, {"key", "a"}, {"usbHidUsage", 0x70004}}));
    EXPECT_EQ(inputs(QStringLiteral("MouseWheel")).size(), 1);
}

TEST_F(OperatorRemoteView, ZoomedInADragPansTheViewAndTheWheelAndTrackpadFollowIt)
{
    connect(macHost(true));
    RemotePointerSurface* surface = screen->remoteSurface();
    ASSERT_TRUE(surface);
    RemoteViewerViewport* viewport = screen->viewport();
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Aumenta zoom")), "trigger");
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Aumenta zoom")), "trigger");
    const double width = viewport->width();
    const double height = viewport->height();
    // Zooming about the middle keeps the centre in place, so the left edge moves out by half the
    // added width. In a viewport 1000 pixels wide dx is 500 × (1 - 1.44) = -220.
    ASSERT_NEAR(screen->viewerTransform().dx(), width / 2 * (1 - 1.44), 1e-6);

    // A drag over the zoomed view moves it with the pointer, so its left part comes into sight.
    const QPointF start = surface->mapFrom(viewport, QPointF(width / 2, height / 2));
    // Qt separates the button that changed from the buttons still held. A drag move therefore has
    // no changed button but the left one held, and the release has the left one changed and none
    // held.
    auto mouse = [&](QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, local, surface->mapToGlobal(local), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(surface, &event);
    };
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, start + QPointF(100, 0), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + QPointF(100, 0), Qt::LeftButton, Qt::NoButton);
    const QTransform panned = screen->viewerTransform();
    // The view follows the pointer pixel for pixel, without dividing by the zoom: in the 1000
    // pixel example dx goes from -220 to -120.
    EXPECT_NEAR(panned.dx(), width / 2 * (1 - 1.44) + 100, 1e-6);
    // The screen and its viewport each report the transform, and the two must agree, because the
    // wheel position below is worked out from it.
    EXPECT_EQ(panned, viewport->viewerTransform());
    screenshot(window.get(), "remote-view-zoomed-panned");

    // The wheel names the image point under the pointer, through the pan.
    const QPointF at(width / 4, height / 2);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("MouseWheel")).size() == 1; }));
    const double fittedWidth = std::min(width, height * 16.0 / 9.0);
    // Undoes the pan and then the zoom, which gives a position in the unzoomed view. The expected
    // value then takes off the left bar and divides by the image width. For a viewport of 1000 ×
    // 500: (250 + 120) / 1.44 = 256.9, less a bar of 55.6 gives 201.4, and divided by 888.9 that
    // is about 0.227.
    const double sceneX = (at.x() - panned.dx()) / 1.44;
    EXPECT_NEAR(inputs(QStringLiteral("MouseWheel"))[0]["x"].get<double>(), (sceneX - (width - fittedWidth) / 2) / fittedWidth, 0.01);

    // A trackpad swipe upward scrolls down by as much as the fingers moved, and moves nothing here.
    QNativeGestureEvent swipe(Qt::PanNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
                              viewport->mapToGlobal(at), 0, QPointF(0, -30), 0);
    // The gesture goes to the surface, unlike the wheel event, which goes to the viewport. Both
    // end up as a MouseWheel message.
    QApplication::sendEvent(surface, &swipe);
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("MouseWheel")).size() == 2; }));
    EXPECT_EQ(inputs(QStringLiteral("MouseWheel"))[1]["delta_y"], 30.0);
    // Although the view is zoomed in and could be panned, the swipe belongs to the remote desktop
    // and leaves the local view alone.
    EXPECT_EQ(screen->viewerTransform(), panned);

    // "Adatta allo schermo" shows the whole image again.
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Adatta allo schermo")), "trigger");
    EXPECT_TRUE(screen->viewerTransform().isIdentity());
    // At rest the surface fills the viewport exactly; the bars beside the image lie inside it.
    EXPECT_EQ(surface->size(), viewport->size());
}

TEST_F(OperatorRemoteView, TheToolbarSlidesUpWhenHiddenAndBackWhenShown)
{
    connect(macHost(true));
    SlidingTopPanel* panel = screen->toolbarPanel();
    // The fraction runs from 0, fully shown, to 1, fully hidden. Waiting for the ends makes the
    // checks independent of how long the slide takes.
    ASSERT_TRUE(waitUntil([&] { return panel->hiddenFraction() == 1.0; }));
    EXPECT_FALSE(panel->isVisible());
    buttonWithTip(QStringLiteral("Mostra controlli"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->hiddenFraction() == 0.0; }));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->y(), 56);
    EXPECT_FALSE(panel->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Measured while the panel is at rest, because the hidden position further down is computed
    // from it.
    const int height = panel->height();
    // A click through the window reaches the toolbar while it is shown.
    QAbstractButton* stun = screen->toolbar()->iceSegment(int(IceTransportMode::stun));
    // The point is in window coordinates and the clicks go to the native window, so Qt itself
    // decides which widget is hit. The same point is used again once the toolbar has gone.
    const QPoint onStun = stun->mapTo(window.get(), stun->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, onStun);
    ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType(QStringLiteral("SetIceTransportMode")).isEmpty(); }));

    buttonWithTip(QStringLiteral("Nascondi controlli"))->click();
    // On its way: partly faded and partly up.
    ASSERT_TRUE(waitUntil([&] { return panel->hiddenFraction() > 0.3; }));
    // The panel is still visible at this stage but already lets the mouse through, so a click
    // during the slide cannot hit a button that is moving away.
    EXPECT_LT(panel->y(), 56);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TransparentForMouseEvents));
    screenshot(window.get(), "remote-view-toolbar-sliding-up");
    ASSERT_TRUE(waitUntil([&] { return panel->hiddenFraction() == 1.0; }));
    // Fully hidden, the panel sits one and a half times its height above its resting place. A
    // height of 60 would give 56 - 90 = -34.
    EXPECT_EQ(panel->y(), 56 - int(std::lround(1.5 * height)));
    EXPECT_FALSE(panel->isVisible());
    // Hidden, the same click lands on the remote desktop.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, onStun);
    ASSERT_TRUE(waitUntil([&] { return !host->receivedOfType(QStringLiteral("MouseUp")).isEmpty(); }));
    // Still the single message from the first click, so the hidden button did not react to the
    // second.
    EXPECT_EQ(host->receivedOfType(QStringLiteral("SetIceTransportMode")).size(), 1);
}

TEST_F(OperatorRemoteView, QualityMonitorAndIceToolsApplyWhatTheHostConfirmsAndRollBackWhatItRefuses)
{
    // A host with presets and two monitors that takes "Alta", the second monitor and STUN at the
    // second time of asking, and refuses everything else.
    HostCapabilities capabilities = macHost(true);
    // The Mac host of the other tests has neither presets nor monitors; adding both brings the two
    // menus to life.
    capabilities.desktopVideoQuality = true;
    capabilities.monitors = {{.index = 0, .name = QStringLiteral("Principale"), .width = 1920, .height = 1080},
                             {.index = 1, .name = QStringLiteral("Laterale"), .width = 1280, .height = 1024}};
    // The handler counts in this variable by reference, so it has to live as long as the session
    // does. Here it is a local of the test body.
    int stunRequests = 0;
    connectHost(capabilities, [this, &stunRequests](const Json& message) -> std::optional<Json> {
        const QString type = json::text(message, "type");
        const QString id = json::text(message, "requestId");
        // The refusal names balanced as the preset in force. The check mark is later expected to
        // stay on "Alta" all the same.
        if (type == QStringLiteral("SetDesktopVideoQuality") && json::text(message, "quality") != QStringLiteral("high")) {
            return host_message::desktopVideoQualityResult(id, false, DesktopVideoQualityPreset::balanced);
        }
        // A request without an index reads as 0 and is refused like one for the first monitor. The
        // answer reports 1 as the monitor still shown.
        if (type == QStringLiteral("SetMonitor") && json::integerOr(message, "index", 0) != 1) {
            return host_message::monitorChangeResult(id, false, 1);
        }
        // The counter comes last in the condition, so requests of another type or mode do not
        // raise it. The first request for stun is refused and the second goes on to the ordinary
        // answer.
        if (type == QStringLiteral("SetIceTransportMode") && json::text(message, "mode") == QStringLiteral("stun") &&
            ++stunRequests == 1) {
            return host_message::iceTransportModeResult(id, false, QStringLiteral("modalità rifiutata"));
        }
        return host->answerRequest(message);
    });
    OperatorRemoteToolbar* toolbar = screen->toolbar();
    buttonWithTip(QStringLiteral("Mostra controlli"))->click();

    // The sender's statistics, with what is missing shown as such.
    host->sendControl(host_message::desktopVideoStats({.quality = DesktopVideoQualityPreset::balanced, .maxDimension = 1920,
                                                       .bitrateKbps = 2400, .frameWidth = 1920, .frameHeight = 1080,
                                                       .codec = QStringLiteral("VP8")}));
    ASSERT_TRUE(waitUntil([&] { return toolbar->statsButton()->isVisibleTo(toolbar); }));
    EXPECT_EQ(toolbar->statsButton()->toolTip(),
              QStringLiteral("Statistiche video in uscita dal QS: 1920x1080 · 2400 kbps · VP8 · encoder n/d"));

    // Quality: "Alta" is applied and reported with the statistics; the check follows the host.
    EXPECT_EQ(toolbar->qualityButton()->text(), QStringLiteral("Bilanciata"));
    ASSERT_TRUE(toolbar->qualityButton()->isEnabled());
    auto qualityItem = [&](int index) { return qobject_cast<QWidgetAction*>(toolbar->qualityMenu()->actions()[index]); };
    // The check mark is an image inside the entry's own widget, so an entry counts as checked when
    // that label holds a picture.
    auto checked = [&](int index) {
        return !qualityItem(index)->defaultWidget()->findChild<QLabel*>(QStringLiteral("check"))->pixmap().isNull();
    };
    EXPECT_TRUE(checked(1));
    EXPECT_EQ(qualityItem(2)->defaultWidget()->findChild<QLabel*>(QStringLiteral("range"))->text(), QStringLiteral("2,5–24 Mbps"));
    qualityItem(2)->trigger();
    // The button is locked from the choice until the host has answered. Its return to enabled is
    // therefore the sign that the request has been settled.
    EXPECT_FALSE(toolbar->qualityButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return toolbar->qualityButton()->isEnabled(); }, 20s));
    EXPECT_EQ(screen->snackBarText(), QStringLiteral("Profilo Alta applicato. Invio attuale: 1920×1080, 2400 kbps. "
                                                     "Il cambio può richiedere alcuni secondi."));
    ASSERT_TRUE(waitUntil([&] { return checked(2); }));
    EXPECT_FALSE(checked(1));
    EXPECT_EQ(toolbar->qualityButton()->text(), QStringLiteral("Alta"));
    screenshot(window.get(), "remote-view-quality-applied");
    // Entry 0 asks for a preset other than high, which this host refuses.
    qualityItem(0)->trigger();
    ASSERT_TRUE(waitUntil([&] {
        return screen->snackBarText() ==
               QStringLiteral("Il QS remoto non ha applicato il profilo video. Verifica che sia aggiornato e riprova.");
    }, 20s));
    // A refusal leaves the last confirmed choice in place; the mark does not go to the entry that
    // was clicked.
    EXPECT_TRUE(checked(2));

    // Monitors: both listed, the switch confirmed moves the check, a refusal is reported.
    ASSERT_TRUE(toolbar->monitorButton()->isVisibleTo(toolbar));
    EXPECT_EQ(toolbar->monitorButton()->toolTip(), QStringLiteral("Schermo remoto"));
    QMenu* monitors = toolbar->monitorButton()->menu();
    ASSERT_EQ(monitors->actions().size(), 2);
    EXPECT_EQ(monitors->actions()[0]->text(), QStringLiteral("Principale · 1920×1080"));
    EXPECT_EQ(monitors->actions()[1]->text(), QStringLiteral("Laterale · 1280×1024"));
    monitors->actions()[1]->trigger();
    // Both conditions are needed: the index shows that the switch was confirmed, and the enabled
    // button shows that the next one can be requested.
    ASSERT_TRUE(waitUntil([&] { return screen->remoteMonitorIndex() == 1 && toolbar->monitorButton()->isEnabled(); }, 15s));
    // Read again from the button after the switch, so the next trigger goes to the menu it holds
    // now.
    monitors = toolbar->monitorButton()->menu();
    monitors->actions()[0]->trigger();
    ASSERT_TRUE(waitUntil([&] {
        return screen->snackBarText() == QStringLiteral("Cambio monitor non riuscito: Il dispositivo remoto non ha cambiato monitor.");
    }, 15s));
    EXPECT_EQ(screen->remoteMonitorIndex(), 1);

    // ICE: a refused mode rolls the selector back to where it was; an accepted one stays.
    toolbar->iceSegment(int(IceTransportMode::stun))->click();
    // The message has a fixed beginning followed by the reason. The next check looks for the
    // host's own text inside it, which shows that the reason was passed on.
    ASSERT_TRUE(waitUntil([&] { return screen->snackBarText().startsWith(QStringLiteral("Cambio ICE non riuscito: ")); }, 20s));
    EXPECT_TRUE(screen->snackBarText().contains(QStringLiteral("modalità rifiutata"))) << screen->snackBarText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return toolbar->iceSegment(int(IceTransportMode::automatic))->isChecked(); }));
    toolbar->iceSegment(int(IceTransportMode::stun))->click();
    ASSERT_TRUE(waitUntil([&] { return host->receivedOfType(QStringLiteral("SetIceTransportMode")).size() == 2; }));
    // The segment is already checked from the click itself, so looking at once would prove
    // nothing. The pause gives a rollback time to happen.
    test::spin(500ms);
    EXPECT_TRUE(toolbar->iceSegment(int(IceTransportMode::stun))->isChecked()) << screen->snackBarText().toStdString();
    screenshot(window.get(), "remote-view-ice-stun");
}

// A host with two monitors that never answers a switch.
TEST_F(OperatorRemoteView, AnOpenMonitorMenuStaysAndAnUnansweredSwitchEndsWithTheSession)
{
    HostCapabilities capabilities = macHost(true);
    capabilities.monitors = {{.index = 0, .name = QStringLiteral("Principale"), .width = 1920, .height = 1080},
                             {.index = 1, .name = QStringLiteral("Laterale"), .width = 1280, .height = 1024}};
    connectHost(capabilities, [this](const Json& message) -> std::optional<Json> {
        if (json::text(message, "type") == QStringLiteral("SetMonitor")) {
            return std::nullopt;
        }
        return host->answerRequest(message);
    });
    OperatorRemoteToolbar* toolbar = screen->toolbar();
    buttonWithTip(QStringLiteral("Mostra controlli"))->click();
    ASSERT_TRUE(waitUntil([&] { return toolbar->monitorButton()->isVisible(); }));

    // The statistics redraw the toolbar every second; the open menu keeps its items meanwhile.
    QMenu* monitors = toolbar->monitorButton()->menu();
    monitors->popup(toolbar->monitorButton()->mapToGlobal(QPoint(0, toolbar->monitorButton()->height())));
    ASSERT_TRUE(waitUntil([&] { return monitors->isVisible(); }));
    ASSERT_EQ(monitors->actions().size(), 2);
    QPointer<QAction> side = monitors->actions()[1];
    host->sendControl(host_message::desktopVideoStats({.bitrateKbps = 2400, .frameWidth = 1920, .frameHeight = 1080}));
    ASSERT_TRUE(waitUntil([&] { return toolbar->statsButton()->isVisibleTo(toolbar); }));
    toolbar->refresh();
    ASSERT_TRUE(side) << "the refresh made the open menu's items again";
    EXPECT_TRUE(monitors->isVisible());
    side->trigger();
    monitors->close();
    ASSERT_TRUE(waitUntil([&] { return screen->monitorSwitching(); }));

    // The session ends while the host still owes its answer: nothing of it shows afterwards.
    runTask(screen->endSessionWith(std::nullopt), 20s);
    EXPECT_FALSE(screen->monitorSwitching());
    test::spin(500ms);
    EXPECT_TRUE(screen->snackBarText().isEmpty()) << screen->snackBarText().toStdString();
    EXPECT_FALSE(screen->monitorSwitching());
}

// The recovery window shortened from 120 s to 2 s.
class OperatorRemoteViewRecovery : public test::OperatorSessionFixture {
protected:
    void SetUp() override
    {
        startScreen({.viewerTimers =
                         [](std::chrono::milliseconds delay, std::function<void()> fire) {
                             const bool deadline = delay == PeerConnectionRecovery::kDeadline;
                             return qtRecoveryTimerSource()(deadline ? 2s : delay, std::move(fire));
                         }},
                    false);
    }
};

// The receiver goes away for good: the view says it is reconnecting, then the session ends and the
// host list says why.
TEST_F(OperatorRemoteViewRecovery, AReceiverGoneForGoodEndsTheSessionWithTheRecoveryText)
{
    connectHost({.remoteInput = true, .desktopVideoQuality = false});
    host.reset();
    ASSERT_TRUE(waitUntil([&] { return screen->toolbar()->statusText()->toolTip() == QStringLiteral("Riconnessione WebRTC…"); },
                          20s));
    ASSERT_TRUE(waitUntil([&] { return !screen->sessionId(); }, 20s));
    EXPECT_EQ(screen->sessionState(), RemoteSessionState::idle);
    EXPECT_EQ(screen->status().value_or(QString()).toStdString(),
              "La connessione non si è ripristinata entro 120 secondi. Verifica la rete e riprova.");
}

// Both pictures of the view (the JPEG surface and the preview over the video) come from one decode.
TEST_F(OperatorRemoteView, JpegFramesAreDecodedOnceForBothPictures)
{
    connect(macHost(true));
    auto sendJpeg = [&](const QString& frameId, QColor color) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(color);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        for (const JpegFrameChunk& chunk : jpegFrameChunksForFile(frameId, 64, 48, jpeg, 500)) {
            host->sendOn(QStringLiteral("frames"), QString::fromUtf8(encodeJpegFrameChunk(chunk)));
        }
    };
    sendJpeg(QStringLiteral("1"), Qt::red);
    sendJpeg(QStringLiteral("2"), Qt::blue);
    const QList<RemoteFrameSurface*> pictures = screen->findChildren<RemoteFrameSurface*>();
    ASSERT_EQ(pictures.size(), 2);
    auto blue = [](const QImage& picture) {
        const QColor shown = picture.pixelColor(32, 24);
        return !picture.isNull() && shown.blue() > 200 && shown.red() < 60;
    };
    ASSERT_TRUE(waitUntil([&] { return blue(pictures[0]->picture()) && blue(pictures[1]->picture()); }, 10s));
    EXPECT_EQ(pictures[0]->picture().cacheKey(), pictures[1]->picture().cacheKey());
    EXPECT_TRUE(screen->toolbar()->statusText()->toolTip().endsWith(QStringLiteral(" · 64x48")));
}

TEST_F(OperatorRemoteView, LosingTheFocusReleasesTheMacInputAndTheToolsShowTheHostsRefusals)
{
    connect(macHost(true));
    RemotePointerSurface* surface = screen->remoteSurface();
    ASSERT_TRUE(surface);
    window->activateWindow();
    // A widget has the focus only inside the active window, and off screen no window manager
    // activates one, so the test does it by hand.
    QApplication::setActiveWindow(window.get());
    surface->setFocus();
    ASSERT_TRUE(waitUntil([&] { return surface->hasFocus(); })) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QMetaObject::invokeMethod(toolsMenuAction(QStringLiteral("PowerShell remoto")), "trigger");
    QDialog* dialog = nullptr;
    // The lambda stores the pointer it finds, so the dialog is ready for use as soon as the wait
    // succeeds.
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(QStringLiteral("powerShellDialog"))) != nullptr; }));
    // The window system gives the dialog the keyboard.
    QApplication::setActiveWindow(dialog);
    // Keys or buttons held at the moment the focus moves would never see their release on this
    // surface, so the Mac is told to let go of everything.
    ASSERT_TRUE(waitUntil([&] { return !inputs(QStringLiteral("ReleaseMacInput")).isEmpty(); }));
    dialog->findChild<QPlainTextEdit*>(QStringLiteral("command"))->setPlainText(QStringLiteral("Get-Date"));
    auto buttonNamed = [](QWidget* parent, const QString& text) {
        for (QPushButton* button : parent->findChildren<QPushButton*>()) {
            if (button->text() == text) {
                return button;
            }
        }
        // The cast gives both return statements the same type, which a lambda without a declared
        // return type needs.
        return static_cast<QPushButton*>(nullptr);
    };
    buttonNamed(dialog, QStringLiteral("Esegui"))->click();
    auto* result = dialog->findChild<QLabel*>(QStringLiteral("result"));
    // The label can hold another text while the command runs, so the wait is for the beginning of
    // a finished result.
    ASSERT_TRUE(waitUntil([&] { return result->text().startsWith(QStringLiteral("Exit code")); }));
    // The empty output gets no section of its own: the exit code is followed directly by the error
    // block.
    EXPECT_EQ(result->text(), QStringLiteral("Exit code: -1\n\nERRORE:\nPowerShell remoto non autorizzato dal PC ospitante."));
    screenshot(dialog, "powershell-dialog");
    // The dialog is a window of its own, yet its filled button wears the theme's accent.
    const QImage face = buttonNamed(dialog, QStringLiteral("Esegui"))->grab().toImage();
    // The pixel is taken near the right edge at half height, beside the caption, so it shows the
    // button's fill and not a letter.
    EXPECT_EQ(QColor(face.pixel(face.width() - 8, face.height() / 2)).rgb(), ZembraTheme::accentNotifier().value().rgb());
    buttonNamed(dialog, QStringLiteral("Chiudi"))->click();
    ASSERT_TRUE(waitUntil([&] { return shownDialog(QStringLiteral("powerShellDialog")) == nullptr; }));

    QMetaObject::invokeMethod(toolsMenuAction(QStringLiteral("Avvia EXE come amministratore")), "trigger");
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(QStringLiteral("elevatedDialog"))) != nullptr; }));
    // Spaces around the path are there to be trimmed; the request recorded below has the bare
    // path.
    dialog->findChild<QLineEdit*>(QStringLiteral("path"))->setText(QStringLiteral("  C:\\Windows\\regedit.exe "));
    // Each line is one argument. The spaces and the carriage return around "/s" are stripped and
    // the empty lines dropped, so four breaks and some padding end up as exactly two arguments.
    dialog->findChild<QPlainTextEdit*>(QStringLiteral("arguments"))->setPlainText(QStringLiteral(" /s \r\n\n  b.reg\n"));
    buttonNamed(dialog, QStringLiteral("Avvia elevato"))->click();
    // "Chiudi" stays usable while the launch is on its way.
    EXPECT_TRUE(buttonNamed(dialog, QStringLiteral("Chiudi"))->isEnabled());
    result = dialog->findChild<QLabel*>(QStringLiteral("result"));
    ASSERT_TRUE(waitUntil([&] { return result->text().startsWith(QStringLiteral("Avvio non riuscito")); }))
        << result->text().toStdString();
    EXPECT_EQ(result->text(), QStringLiteral("Avvio non riuscito:\nAvvio remoto di applicazioni admin non autorizzato dall’host."));
    // The refused request is still recorded by the host, which makes it possible to check what was
    // sent.
    const Json launch = inputs(QStringLiteral("LaunchElevatedExecutable")).first();
    EXPECT_EQ(launch["path"], "C:\\Windows\\regedit.exe");
    EXPECT_EQ(launch["args"], (Json{"/s", "b.reg"}));
    screenshot(dialog, "elevated-dialog");
    // The end of the session closes what the session opened.
    runTask(screen->endSessionWith(std::nullopt), 20s);
    ASSERT_TRUE(waitUntil([&] { return shownDialog(QStringLiteral("elevatedDialog")) == nullptr; }));
    EXPECT_EQ(screen->sessionState(), RemoteSessionState::idle);
}

TEST_F(OperatorRemoteView, WithoutGrantedInputTheViewShowsTheChipAndSendsNothing)
{
    connect(macHost(false));
    ASSERT_TRUE(waitUntil([&] { return screen->findChild<QLabel*>() != nullptr; }));
    bool chipShown = false;
    for (QLabel* label : screen->findChildren<QLabel*>()) {
        chipShown |= label->text() == QStringLiteral("Sola visione · attendi il consenso sul Mac remoto") && label->isVisible();
    }
    EXPECT_TRUE(chipShown);
    screenshot(window.get(), "remote-view-view-only");
    // The viewer's gate holds input back while the Mac host has not granted it.
    RemotePointerSurface* surface = screen->remoteSurface();
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(surface->width() / 2, surface->height() / 2));
    test::spin(300ms);
    EXPECT_TRUE(inputs(QStringLiteral("MouseDown")).isEmpty());
}

// A host that does not report Mac input takes the keys, by name only.
TEST_F(OperatorRemoteView, KeysCarryNoHidUsageUnlessTheMacHostGrantedInput)
{
    connect({.remoteInput = true, .macRemoteInput = false, .desktopVideoQuality = false});
    RemotePointerSurface* surface = screen->remoteSurface();
    ASSERT_TRUE(qobject_cast<RemoteVideoMouseSurface*>(surface));
    surface->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QApplication::sendEvent(surface, &press);
    QApplication::sendEvent(surface, &release);
    ASSERT_TRUE(waitUntil([&] { return !inputs(QStringLiteral("KeyUp")).isEmpty(); }));
    EXPECT_EQ(inputs(QStringLiteral("KeyDown")), QList<Json>{(Json{{"type", "KeyDown"}, {"key", "a"}})});
    EXPECT_EQ(inputs(QStringLiteral("KeyUp")), QList<Json>{(Json{{"type", "KeyUp"}, {"key", "a"}})});
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST_F(OperatorRemoteView, EscapeLeavesFullScreenAndOnlyItsReleaseIsSent)
{
    connect(macHost(true));
    QMetaObject::invokeMethod(toolbarMenuAction(QStringLiteral("Schermo intero")), "trigger");
    // The screen keeps its own flag beside the window's state. Both must change together, on
    // entering and on leaving.
    ASSERT_TRUE(waitUntil([&] { return screen->isFullScreen() && window->isFullScreen(); }));
    RemotePointerSurface* surface = screen->remoteSurface();
    // The event objects are plain values and are sent more than once; each sendEvent() handles
    // them in full before it returns.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, 9, 0, 0);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier, 9, 0, 0);
    QApplication::sendEvent(surface, &press);
    // Full screen must be over before the release is sent, so that the release arrives in the
    // ordinary view.
    ASSERT_TRUE(waitUntil([&] { return !window->isFullScreen() && !screen->isFullScreen(); }));
    QApplication::sendEvent(surface, &release);
    ASSERT_TRUE(waitUntil([&] { return !inputs(QStringLiteral("KeyUp")).isEmpty(); }));
    // The press was used up by leaving full screen. The release still goes out, so the host sees a
    // KeyUp that has no KeyDown before it.
    EXPECT_TRUE(inputs(QStringLiteral("KeyDown")).isEmpty());
    EXPECT_EQ(inputs(QStringLiteral("KeyUp"))[0], (Json{{"type", "KeyUp"}, {"key", "escape"}, {"usbHidUsage", 0x70029}}));
    // Outside full screen Escape is a key like any other.
    QApplication::sendEvent(surface, &press);
    // The same press event, sent again, now reaches the host as a KeyDown, because there is no
    // full screen left to leave.
    ASSERT_TRUE(waitUntil([&] { return inputs(QStringLiteral("KeyDown")).size() == 1; }));
}

TEST_F(OperatorRemoteView, AFileOfExactly512MiBIsOfferedAndOneByteMoreIsRefused)
{
    connect(macHost(true));
    QList<QString> offers;
    // These callbacks replace whatever the host had on this channel. They record the text messages
    // and answer none of them, so the offer stays unanswered and the toolbar remains at waiting
    // for consent.
    host->channel(QString::fromLatin1(kFileTransferChannel))->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) {
        if (!message.binary) {
            offers << QString::fromUtf8(message.data);
        }
    }});
    ASSERT_TRUE(waitUntil([&] { return screen->toolbar()->sendFileButton()->isEnabled(); }));
    QTemporaryDir files;
    auto sparse = [&](const QString& name, qint64 size) {
        QFile file(files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // resize() sets the length without writing any data, so on file systems that support
        // sparse files half a gigabyte takes up hardly any space.
        EXPECT_TRUE(file.resize(size));
        return file.fileName();
    };
    // A failed ASSERT in here leaves this lambda and not the test, and it compiles only because
    // the lambda returns nothing.
    auto send = [&](const QString& path) {
        screen->toolbar()->sendFileButton()->click();
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            picker = screen->findChild<QFileDialog*>(QStringLiteral("sendFilePicker"));
            return picker && picker->isVisible();
        }));
        EXPECT_EQ(picker->windowTitle(), QStringLiteral("Seleziona un file da inviare"));
        picker->selectFile(path);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(picker, "accept");
    };
    // 512 × 1024 × 1024 = 536870912, so this file is one byte above the limit and the next one
    // lies exactly on it.
    send(sparse(QStringLiteral("troppo.bin"), 536870913));
    ASSERT_TRUE(waitUntil([&] { return !screen->snackBarText().isEmpty(); }));
    EXPECT_EQ(screen->snackBarText(), QStringLiteral("Invio file non riuscito: Il file supera il limite consentito di 512 MB."));
    // The message is already on screen; the pause would let an offer that was sent in spite of it
    // arrive.
    test::spin(300ms);
    EXPECT_TRUE(offers.isEmpty());

    // The button has to be free again after the refusal, otherwise the second click would do
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return screen->toolbar()->sendFileButton()->isEnabled(); }));
    send(sparse(QStringLiteral("giusto.bin"), 536870912));
    ASSERT_TRUE(waitUntil([&] { return !offers.isEmpty(); }));
    const Json offer = json::parse(offers.first().toUtf8());
    EXPECT_EQ(json::text(offer, "name"), QStringLiteral("giusto.bin"));
    EXPECT_EQ(json::text(offer, "type"), QStringLiteral("FileTransferOffer"));
    // The offer states the exact byte count, not a rounded size.
    EXPECT_EQ(offer["sizeBytes"], 536870912);
    // Waiting for the receiver's consent shows in the toolbar.
    ASSERT_TRUE(waitUntil([&] { return screen->toolbar()->transferLabel()->text() == QStringLiteral("In attesa di consenso"); }));
}

// A received file reports every 16 KiB piece: the toolbar shows the newest progress at the
// progress pace while the pieces come, and the end at once.
TEST_F(OperatorRemoteView, AReceivedFileShowsItsProgressWhileItComesAndIsStored)
{
    connect(macHost(true));
    ASSERT_TRUE(waitUntil([&] { return screen->toolbar()->sendFileButton()->isEnabled(); }));
    QTemporaryDir folder;
    // Files from the host to the operator travel on a channel of their own, separate from the one
    // that carries the operator's files.
    PeerFileTransferSender hostSender(*host->channel(QString::fromLatin1(kFileTransferReturnChannel)), {});
    const qint64 size = 4 * 1024 * 1024;
    bool stored = false;
    // The coroutine reaches the captured variables through this lambda object, so the lambda is
    // kept in a named local. A temporary would be gone after the first suspension.
    auto send = [&]() -> QCoro::Task<void> {
        // Slow enough that pieces keep coming over several progress intervals.
        PeerFileByteStream bytes = test::generatedFile(size, 256 * 1024, 60ms);
        co_await hostSender.sendFile(std::move(bytes), QStringLiteral("registro.bin"), size);
        stored = true;
    };
    // The coroutine starts running at this call and stops at its first wait. The task is held
    // while the test answers the dialogs that the transfer depends on.
    QCoro::Task<void> sending = send();

    QDialog* question = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The operator agrees first and chooses the folder second. Each dialog is looked up by
        // name until it is visible, because it appears in response to network messages.
        question = screen->findChild<QDialog*>(QStringLiteral("incomingFileDialog"));
        return question && question->isVisible();
    }));
    QMetaObject::invokeMethod(question, "accept");
    QFileDialog* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        picker = screen->findChild<QFileDialog*>(QStringLiteral("saveFolderPicker"));
        return picker && picker->isVisible();
    }));
    // A folder chooser with no name typed chooses the folder it shows.
    picker->setDirectory(folder.path());
    QMetaObject::invokeMethod(picker, "accept");

    QLabel* label = screen->toolbar()->transferLabel();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Takes the part before the percent sign, so "37% · registro.bin" gives 37. Text
            // without a number converts to 0 and fails the range, as does 100, so the wait ends
            // solely on a value seen in mid-transfer.
            const int percent = label->text().section(u'%', 0, 0).toInt();
            return label->text().endsWith(QStringLiteral("% · registro.bin")) && percent > 0 && percent < 100;
        },
        30s));
    // Set after sendFile() has returned, so at this point the host side regards the transfer as
    // finished.
    ASSERT_TRUE(waitUntil([&] { return stored; }, 60s));
    // The digest of the stored file is compared with that of the generated pattern, which catches
    // lost, repeated or reordered pieces that a size check would miss.
    EXPECT_EQ(test::fileDigest(folder.filePath(QStringLiteral("registro.bin"))), test::patternDigest(size));
    EXPECT_FALSE(label->isVisibleTo(screen->toolbar()));
    // The sender holds a reference to the host's channel, so it is shut down while the channel
    // still exists.
    hostSender.dispose();
}

// The pointer rules of the surfaces through real mouse events, on a JPEG frame of 200 × 100 in a
// 400 × 100 box (bars of 100 on each side).
TEST(RemotePointerSurfaceRules, PressesDragsAndReleases)
{
    struct Report {
        QString kind;
        int button;
        QPointF point;
    };
    std::vector<Report> reports;
    RemoteFrameSurface surface({
        .onPointerMove = [&](QPointF p) { reports.push_back({QStringLiteral("move"), -1, p}); },
        .onPointerButton = [&](int b, QPointF p, bool pressed) {
            reports.push_back({pressed ? QStringLiteral("down") : QStringLiteral("up"), b, p});
        },
    });
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    image.save(&buffer, "JPEG");
    surface.setFrame({.bytes = jpeg, .width = 200, .height = 100}, image);
    surface.resize(400, 100);
    surface.show();

    // On the bar: nothing, and the drag that follows sends moves only inside the image.
    QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseMove(&surface, QPoint(60, 50));
    QTest::mouseMove(&surface, QPoint(200, 50));
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(200, 50));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, QStringLiteral("move"));
    EXPECT_EQ(reports[0].point, QPointF(0.5, 0.5));
    reports.clear();

    // A press inside, a drag outside: the edge position, and the release there with the press's number.
    QMouseEvent both(QEvent::MouseButtonPress, QPointF(150, 50), surface.mapToGlobal(QPointF(150, 50)), Qt::RightButton,
                     Qt::LeftButton | Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&surface, &both);
    QMouseEvent drag(QEvent::MouseMove, QPointF(390, 20), surface.mapToGlobal(QPointF(390, 20)), Qt::NoButton,
                     Qt::LeftButton | Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&surface, &drag);
    QMouseEvent releaseOne(QEvent::MouseButtonRelease, QPointF(390, 20), surface.mapToGlobal(QPointF(390, 20)),
                           Qt::RightButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&surface, &releaseOne);
    QMouseEvent releaseLast(QEvent::MouseButtonRelease, QPointF(390, 20), surface.mapToGlobal(QPointF(390, 20)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&surface, &releaseLast);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().kind, QStringLiteral("down"));
    EXPECT_EQ(reports.front().button, 2);
    EXPECT_EQ(reports.front().point, QPointF(0.25, 0.5));
    EXPECT_EQ(reports[1].kind, QStringLiteral("move"));
    EXPECT_EQ(reports[1].point, QPointF(1, 0.2));
    // Releasing only one of the two buttons sends nothing; the last one sends the press's number.
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.kind == QStringLiteral("up"); }), 1);
    EXPECT_EQ(reports.back().kind, QStringLiteral("up"));
    EXPECT_EQ(reports.back().button, 2);
    EXPECT_EQ(reports.back().point, QPointF(1, 0.2));
}

}  // namespace
}  // namespace zembra
