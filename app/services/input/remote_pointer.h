#pragma once

#include <QPointF>
#include <QSizeF>
#include <Qt>
#include <optional>

namespace zembra {

// Maps a point of a box of `size` into the image of `aspectRatio` drawn centred with "contain" fit,
// as x and y from 0 to 1 of the image from its top-left corner. None for a box or an image without
// size and, without `clamp`, for a point outside the image (its edge counts as inside).
std::optional<QPointF> normalizeContainedVideoPointer(QPointF point, QSizeF size, bool clamp, double aspectRatio);

// The touch surface's trackpad-like pointer: the finger's movement over the whole surface, with a gain.
QPointF moveVirtualPointer(QPointF pointer, QPointF delta, QSizeF size);

// The number "button" carries for the middle button: the receiver's injector reads 1 as the middle one.
inline constexpr int remoteMiddleButton = 1;

// The "button" of a press with these buttons down: secondary first, then middle, else primary.
int remotePointerButton(Qt::MouseButtons buttons);

// The vertical wheel amount in logical pixels, positive downward, from a wheel event's deltas as the
// platform delivered them (so a user's natural-scrolling choice carries over). Pixel deltas win;
// otherwise one notch of 120 angle units scrolls `scrollLines` text lines.
double remoteWheelDelta(QPoint pixelDelta, QPoint angleDelta, int scrollLines);

}  // namespace zembra
