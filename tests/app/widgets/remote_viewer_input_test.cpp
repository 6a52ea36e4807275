// The zoomable viewer and the touch surface through real Qt events: drag panning, the trackpad path,
// the virtual pointer and the pinch zoom.

#include "app/widgets/remote_surfaces.h"
#include "app/widgets/remote_touch_mouse_surface.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;

void screenshot(QWidget* widget, const char* name)
{
    const QByteArray folder = qgetenv("ZEMBRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        widget->grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }
}

void sendMouse(QWidget* widget, QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, local, widget->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// 800 × 450 of 16:9 frames: the image fills the view.
class ViewerPan : public ::testing::Test {
protected:
    void SetUp() override
    {
        surface = new RemoteFrameSurface(RemotePointerSurface::Callbacks{
            .onPointerButton = [this](int button, QPointF point, bool pressed) { buttons.append({button, point, pressed}); },
        });
        RemoteFrame frame;
        frame.width = 1600;
        frame.height = 900;
        surface->setFrame(frame, QImage());
        viewport.onTransformChanged = [this](const QTransform& transform) { reported = transform; };
        viewport.onWheel = [this](QWheelEvent*, QPointF position) { wheels.append(position); };
        viewport.onPanZoom = [this](QPointF position, QPointF delta) { pans.append({position, delta}); };
        viewport.setContent(surface);
        viewport.resize(800, 450);
        viewport.show();
    }

    struct Button {
        int button;
        QPointF point;
        bool pressed;
    };
    RemoteViewerViewport viewport;
    RemoteFrameSurface* surface = nullptr;
    QList<Button> buttons;
    std::optional<QTransform> reported;
    QList<QPointF> wheels;
    QList<std::pair<QPointF, QPointF>> pans;
};

TEST_F(ViewerPan, ADragPansTheZoomedViewWithinItsEdgesAndStillReachesTheSurface)
{
    // Zoomed twice about the middle.
    viewport.setViewerTransform(QTransform(2, 0, 0, 2, -400, -225));
    ASSERT_EQ(surface->geometry(), QRect(-400, -225, 1600, 900));
    const QPointF centre = surface->mapFromParent(QPointF(400, 225));
    sendMouse(surface, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
    // The content follows the pointer: the image point under it stays under it.
    sendMouse(surface, QEvent::MouseMove, centre + QPointF(300, 100), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(viewport.viewerTransform(), QTransform(2, 0, 0, 2, -100, -125));
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported, viewport.viewerTransform());
    // Never beyond the image's edges.
    sendMouse(surface, QEvent::MouseMove, centre + QPointF(900, -900), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(viewport.viewerTransform(), QTransform(2, 0, 0, 2, 0, -450));
    sendMouse(surface, QEvent::MouseButtonRelease, centre + QPointF(900, -900), Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons[0].pressed);
    EXPECT_NEAR(buttons[0].point.x(), 0.5, 1e-9);
    EXPECT_FALSE(buttons[1].pressed);

    // A hover after the release pans nothing.
    const QTransform after = viewport.viewerTransform();
    sendMouse(surface, QEvent::MouseMove, QPointF(10, 10), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(viewport.viewerTransform(), after);
}

TEST_F(ViewerPan, AtFullViewADragMovesNothing)
{
    sendMouse(surface, QEvent::MouseButtonPress, QPointF(100, 100), Qt::LeftButton, Qt::LeftButton);
    sendMouse(surface, QEvent::MouseMove, QPointF(300, 200), Qt::NoButton, Qt::LeftButton);
    sendMouse(surface, QEvent::MouseButtonRelease, QPointF(300, 200), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(viewport.viewerTransform().isIdentity());
    EXPECT_FALSE(reported);
}

TEST_F(ViewerPan, TrackpadScrollingAndGesturesTakeTheirOwnPathAndMoveNothingLocally)
{
    viewport.setViewerTransform(QTransform(2, 0, 0, 2, -400, -225));
    const QTransform zoomed = viewport.viewerTransform();
    const QPointF at = surface->mapFromParent(QPointF(200, 100));
    // A mouse wheel: no phase.
    QWheelEvent wheel(at, surface->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(surface, &wheel);
    EXPECT_EQ(wheels, QList<QPointF>{QPointF(200, 100)});
    // A trackpad scrolls in phases with pixel deltas.
    QWheelEvent swipe(at, surface->mapToGlobal(at), QPoint(0, -30), QPoint(0, -90), Qt::NoButton, Qt::NoModifier,
                      Qt::ScrollUpdate, false);
    QApplication::sendEvent(surface, &swipe);
    EXPECT_EQ(wheels.size(), 1);
    ASSERT_EQ(pans.size(), 1);
    EXPECT_EQ(pans[0].first, QPointF(200, 100));
    EXPECT_EQ(pans[0].second, QPointF(0, -30));
    // A trackpad pinch neither zooms nor pans the view; its pan movement is forwarded.
    const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
    QNativeGestureEvent zoom(Qt::ZoomNativeGesture, device, 2, at, at, surface->mapToGlobal(at), 0.5, QPointF(), 0);
    QApplication::sendEvent(surface, &zoom);
    QNativeGestureEvent pan(Qt::PanNativeGesture, device, 2, at, at, surface->mapToGlobal(at), 0, QPointF(4, -12), 0);
    QApplication::sendEvent(surface, &pan);
    ASSERT_EQ(pans.size(), 2);
    EXPECT_EQ(pans[1].second, QPointF(4, -12));
    EXPECT_EQ(viewport.viewerTransform(), zoomed);
    EXPECT_FALSE(reported);
}

// A 1000 × 500 touch surface over a 2:1 image inside a viewer of the same size.
class TouchSurface : public ::testing::Test {
protected:
    void make(bool virtualPointer)
    {
        touch = new RemoteTouchMouseSurface({
            .aspectRatio = 2.0,
            .virtualPointer = virtualPointer,
            .onVirtualPointerMove = [this](QPointF point) { moves.append(point); },
            .onPointerButton = [this](int button, QPointF point, bool pressed) { buttons.append({button, point, pressed}); },
            .viewer = &viewport,
        });
        viewport.setContent(touch);
        viewport.resize(1000, 500);
        viewport.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewport));
    }

    // Finger positions are the viewer's: the surface itself moves as the pinch zooms.
    QTest::QTouchEventWidgetSequence fingers() { return QTest::touchEvent(&viewport, device); }
    void drag(QPoint from, QPoint to)
    {
        fingers().press(0, from);
        for (int step = 1; step <= 4; ++step) {
            fingers().move(0, from + (to - from) * step / 4);
        }
        fingers().release(0, to);
    }

    struct Button {
        int button;
        QPointF point;
        bool pressed;
        bool operator==(const Button&) const = default;
    };
    QPointingDevice* device = QTest::createTouchDevice();
    RemoteViewerViewport viewport;
    RemoteTouchMouseSurface* touch = nullptr;
    QList<QPointF> moves;
    QList<Button> buttons;
};

TEST_F(TouchSurface, TheVirtualPointerMovesLikeATrackpadAndClicksWhereItIs)
{
    make(true);
    // 100 points across a 1000-point surface: 0.16 of the width, nothing pressed.
    drag(QPoint(300, 250), QPoint(400, 250));
    EXPECT_NEAR(touch->pointer().x(), 0.66, 1e-9);
    EXPECT_NEAR(touch->pointer().y(), 0.5, 1e-9);
    EXPECT_TRUE(buttons.isEmpty());
    ASSERT_FALSE(moves.isEmpty());
    EXPECT_EQ(moves.last(), touch->pointer());
    // The drawn pointer sits at the position within the fitted image.
    EXPECT_EQ(touch->pointerPainter()->geometry(), QRect(660, 250, 22, 28));
    screenshot(&viewport, "touch-virtual-pointer");

    // It stops at the edge.
    drag(QPoint(100, 250), QPoint(900, 250));
    EXPECT_EQ(touch->pointer().x(), 1.0);

    // A tap clicks with 0 where the pointer is, not where the finger is.
    buttons.clear();
    fingers().press(0, QPoint(100, 100));
    fingers().release(0, QPoint(100, 100));
    EXPECT_EQ(buttons, (QList<Button>{{0, QPointF(1.0, 0.5), true}, {0, QPointF(1.0, 0.5), false}}));

    // A two-finger tap does nothing.
    buttons.clear();
    fingers().press(0, QPoint(100, 100));
    fingers().stationary(0).press(1, QPoint(200, 100));
    fingers().release(0, QPoint(100, 100)).release(1, QPoint(200, 100));
    EXPECT_TRUE(buttons.isEmpty());

    // A long press holds the secondary button at the pointer until the finger lifts.
    fingers().press(0, QPoint(500, 250));
    ASSERT_TRUE(test::waitUntil([&] { return !buttons.isEmpty(); }));
    EXPECT_EQ(buttons, (QList<Button>{{2, QPointF(1.0, 0.5), true}}));
    fingers().release(0, QPoint(500, 250));
    EXPECT_EQ(buttons.last(), (Button{2, QPointF(1.0, 0.5), false}));
}

TEST_F(TouchSurface, DirectPointingHoldsThePrimaryButtonFromWhereTheDragStarted)
{
    make(false);
    drag(QPoint(500, 250), QPoint(600, 300));
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0], (Button{0, QPointF(0.5, 0.5), true}));
    // The release names where the button went down.
    EXPECT_EQ(buttons[1], (Button{0, QPointF(0.5, 0.5), false}));
    EXPECT_NEAR(touch->pointer().x(), 0.6, 1e-9);
    EXPECT_NEAR(touch->pointer().y(), 0.6, 1e-9);
    // A tap on the image clicks where the finger is.
    buttons.clear();
    fingers().press(0, QPoint(250, 125));
    fingers().release(0, QPoint(250, 125));
    EXPECT_EQ(buttons, (QList<Button>{{0, QPointF(0.25, 0.25), true}, {0, QPointF(0.25, 0.25), false}}));
}

TEST_F(TouchSurface, APinchZoomsAboutTheFingersBetweenOneAndFive)
{
    make(true);
    // Twice the distance: twice the zoom, the point between the fingers stays under them.
    fingers().press(0, QPoint(400, 200));
    fingers().stationary(0).press(1, QPoint(600, 200));
    fingers().move(0, QPoint(300, 200)).move(1, QPoint(700, 200));
    EXPECT_EQ(viewport.viewerTransform(), QTransform(2, 0, 0, 2, -500, -200));
    EXPECT_EQ(touch->geometry(), QRect(-500, -200, 2000, 1000));
    // Far apart: at most 5; the zoomed image still covers the view.
    fingers().move(0, QPoint(0, 200)).move(1, QPoint(1000, 200));
    EXPECT_EQ(viewport.viewerTransform().m11(), 5.0);
    EXPECT_LE(viewport.viewerTransform().dx(), 0.0);
    EXPECT_GE(viewport.viewerTransform().dx(), 1000 * (1 - 5.0));
    screenshot(&viewport, "touch-pinch-zoomed");
    fingers().release(0, QPoint(0, 200)).release(1, QPoint(1000, 200));

    // Pinching in stops at 1, and the view is whole again.
    fingers().press(0, QPoint(100, 250));
    fingers().stationary(0).press(1, QPoint(900, 250));
    fingers().move(0, QPoint(490, 250)).move(1, QPoint(510, 250));
    EXPECT_EQ(viewport.viewerTransform(), QTransform());
    fingers().release(0, QPoint(490, 250)).release(1, QPoint(510, 250));
    // The pinch pressed nothing.
    EXPECT_TRUE(buttons.isEmpty());
}

TEST(RemoteFrameSurfaceTouchMode, FingersGoThroughTheTouchSurfaceToTheSurfacesCallbacks)
{
    QList<std::pair<int, bool>> buttons;
    QList<QPointF> moves;
    RemoteViewerViewport viewport;
    auto* surface = new RemoteFrameSurface(RemotePointerSurface::Callbacks{
        .onPointerMove = [&](QPointF point) { moves.append(point); },
        .onPointerButton = [&](int button, QPointF, bool pressed) { buttons.append({button, pressed}); },
    });
    RemoteFrame frame;
    frame.width = 1000;
    frame.height = 500;
    surface->setFrame(frame, QImage());
    surface->setTouchMode(RemoteFrameSurface::TouchMode{.onVirtualPointerMove = [&](QPointF point) { moves.append(point); },
                                                        .viewer = &viewport});
    viewport.setContent(surface);
    viewport.resize(1000, 500);
    viewport.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewport));
    ASSERT_TRUE(surface->touchSurface());
    EXPECT_EQ(surface->touchSurface()->size(), surface->size());
    QPointingDevice* device = QTest::createTouchDevice();
    QTest::touchEvent(&viewport, device).press(0, QPoint(100, 100));
    QTest::touchEvent(&viewport, device).release(0, QPoint(100, 100));
    // A secondary click of the mouse is a secondary tap.
    QTest::mouseClick(surface->touchSurface(), Qt::RightButton, {}, QPoint(700, 100));
    EXPECT_EQ(buttons, (QList<std::pair<int, bool>>{{0, true}, {0, false}, {2, true}, {2, false}}));
    // Hovers over the touch surface are not the pointer surface's moves.
    const qsizetype movesBefore = moves.size();
    QMouseEvent hover(QEvent::MouseMove, QPointF(300, 300), surface->mapToGlobal(QPointF(300, 300)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface->touchSurface(), &hover);
    EXPECT_EQ(moves.size(), movesBefore);
}

}  // namespace
}  // namespace zembra
