#pragma once

#include "platform/errors/errors.h"

#include <QRect>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zembra {

// What is delivered while the screen stands still, on every capture path. An unchanged picture
// costs a whole encode and decode, so it goes out only now and then: often enough that both ends'
// statistics, which the session samples every second, always see frames, and that a key frame a
// receiver asks for comes within half a second.
inline constexpr auto kStillRepeat = std::chrono::milliseconds(500);
// After a change of at least this share of the picture the encoder may have sent it coarse: it gets
// the unchanged picture at the frame rate for a while to refine it.
inline constexpr int kRefineShareDivisor = 16;
inline constexpr auto kRefineFor = std::chrono::seconds(1);

// Blends a pointer of premultiplied ARGB (any integer type per pixel, as the X server's longs) into
// a 32-bit picture of `width` × `height` with `stride` pixels a line, its top left corner at
// (`left`, `top`) of the picture; what falls outside is left out.
template <typename PointerPixel>
void blendPointer(const PointerPixel* pointer, int pointerWidth, int pointerHeight, std::uint32_t* picture, int width,
                  int height, std::size_t stride, int left, int top)
{
    for (int row = 0; row < pointerHeight; ++row) {
        const int y = top + row;
        if (y < 0 || y >= height) {
            continue;
        }
        std::uint32_t* line = picture + std::size_t(y) * stride;
        for (int column = 0; column < pointerWidth; ++column) {
            const int x = left + column;
            if (x < 0 || x >= width) {
                continue;
            }
            const auto pixel = std::uint32_t(pointer[std::size_t(row) * std::size_t(pointerWidth) + std::size_t(column)]);
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) {
                continue;
            }
            const std::uint32_t under = line[x];
            auto blend = [&](int shift) {
                const std::uint32_t source = (pixel >> shift) & 0xff;
                const std::uint32_t target = (under >> shift) & 0xff;
                return std::min<std::uint32_t>(255, source + target * (255 - alpha) / 255) << shift;
            };
            line[x] = blend(16) | blend(8) | blend(0);
        }
    }
}

// The part of `screen` a capture sends: the crop within it when there is one, cut to even sizes,
// which the encoder needs. Throws PlatformError when nothing is left.
inline QRect captureArea(QRect screen, const QRect& crop)
{
    if (!crop.isEmpty()) {
        screen = screen.intersected(crop);
    }
    screen.setWidth(screen.width() & ~1);
    screen.setHeight(screen.height() & ~1);
    if (screen.isEmpty()) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("the capture area is empty"));
    }
    return screen;
}

}  // namespace zembra
