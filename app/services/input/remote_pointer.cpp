#include "app/services/input/remote_pointer.h"

#include <algorithm>
#include <cmath>

namespace zembra {

namespace {

// Touch moves feel sluggish at 1:1 over a fitted image; 1.6 over the whole surface crosses it in
// a comfortable swipe.
constexpr double virtualPointerGain = 1.6;
// One notch of a mouse wheel as the platform counts it.
constexpr double angleUnitsPerNotch = 120.0;
// A text line at the default font size, in logical pixels.
constexpr double pixelsPerLine = 20.0;

}  // namespace

std::optional<QPointF> normalizeContainedVideoPointer(QPointF point, QSizeF size, bool clamp, double aspectRatio)
{
    const double width = size.width();
    const double height = size.height();
    if (!(width > 0) || !(height > 0) || !std::isfinite(aspectRatio) || !(aspectRatio > 0)) {
        return std::nullopt;
    }
    const double fittedWidth = std::min(width, height * aspectRatio);
    const double fittedHeight = fittedWidth / aspectRatio;
    const double x = point.x() - (width - fittedWidth) / 2;
    const double y = point.y() - (height - fittedHeight) / 2;
    if (!clamp && (x < 0 || y < 0 || x > fittedWidth || y > fittedHeight)) {
        return std::nullopt;
    }
    return QPointF(std::clamp(x / fittedWidth, 0.0, 1.0), std::clamp(y / fittedHeight, 0.0, 1.0));
}

QPointF moveVirtualPointer(QPointF pointer, QPointF delta, QSizeF size)
{
    if (!(size.width() > 0) || !(size.height() > 0)) {
        return pointer;
    }
    return QPointF(std::clamp(pointer.x() + delta.x() / size.width() * virtualPointerGain, 0.0, 1.0),
                   std::clamp(pointer.y() + delta.y() / size.height() * virtualPointerGain, 0.0, 1.0));
}

int remotePointerButton(Qt::MouseButtons buttons)
{
    if (buttons.testFlag(Qt::RightButton)) {
        return 2;
    }
    if (buttons.testFlag(Qt::MiddleButton)) {
        return remoteMiddleButton;
    }
    return 0;
}

double remoteWheelDelta(QPoint pixelDelta, QPoint angleDelta, int scrollLines)
{
    // The platform counts upward (away from the user) as positive; the wire counts downward.
    if (!pixelDelta.isNull()) {
        return -double(pixelDelta.y());
    }
    return -double(angleDelta.y()) / angleUnitsPerNotch * std::max(scrollLines, 1) * pixelsPerLine;
}

}  // namespace zembra
