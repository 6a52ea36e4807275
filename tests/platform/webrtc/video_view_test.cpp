/*
 * Checks a video widget in three ways: the geometry that fits a picture into an area, the pixels
 * it paints, and the sizes it reports. The geometry is tested as a pure function first, and the
 * painting test then reads back a grabbed image and the view's own rectangle. The last test
 * follows the resize callback from registration to the first show.
 */
#include "platform/webrtc/rtc_video_view.h"

#include <QPainter>
#include <gtest/gtest.h>

namespace zembra {
namespace {

TEST(RtcVideoViewTest, ContainFitsAndCentresThePicture)
{
    // Each expected rectangle keeps the aspect ratio and centres the rest. 1920x1080 in 800x800 is
    // limited by width, so the height is 800 * 1080 / 1920 = 450 and the top is (800 - 450) / 2 =
    // 175. An empty picture gives an empty rectangle.
    struct Case {
        QSize picture;
        QRect area;
        QRect expected;
    };
    const QList<Case> cases = {
        {{1920, 1080}, {0, 0, 800, 800}, {0, 175, 800, 450}},
        {{800, 600}, {0, 0, 1600, 600}, {400, 0, 800, 600}},
        {{640, 360}, {10, 20, 640, 360}, {10, 20, 640, 360}},
        {{0, 0}, {0, 0, 100, 100}, {}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(RtcVideoView::containRect(entry.picture, entry.area), entry.expected);
    }
}

TEST(RtcVideoViewTest, PaintsThePictureOnBlack)
{
    RtcVideoView view;
    view.resize(400, 400);
    QImage frame(200, 100, QImage::Format_RGB32);
    frame.fill(Qt::red);
    view.setFrame(frame);
    const QImage shown = view.grab().toImage();
    // The 200x100 frame doubles to 400x200 and starts at y = 100, so y = 200 lies in the picture
    // and y = 20 in the bar above it.
    EXPECT_EQ(shown.pixelColor(200, 200), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(200, 20), QColor(Qt::black));
    EXPECT_EQ(view.pictureRect(), QRect(0, 100, 400, 200));
}

TEST(RtcVideoViewTest, TellsItsSizeNowAndOnEveryResize)
{
    RtcVideoView view;
    view.resize(400, 300);
    QList<QSize> sizes;
    view.setOnResize([&](QSize size) { sizes << size; });
    view.resize(640, 360);
    // Qt holds back the resize event of a hidden widget until it is shown, so the 640x360 report
    // depends on this call.
    view.show();
    ASSERT_GE(sizes.size(), 2);
    // The first entry is the size from before the callback was set, which shows that setting it
    // reports at once. Sizes are in device pixels, hence the ratio.
    EXPECT_EQ(sizes.first(), QSize(400, 300) * view.devicePixelRatioF());
    EXPECT_EQ(sizes.last(), QSize(640, 360) * view.devicePixelRatioF());
}

}  // namespace
}  // namespace zembra
