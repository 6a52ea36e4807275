/*
 * Compares each picture with the last one that went out, plane by plane, and turns the differences
 * into a byte map of blocks to code. Each block holds a time until which it is coded; a difference
 * moves that time forward, and the map is read from these times on each `next`. A call to `next`
 * only notes its picture as pending, so `sent` must follow once that picture has gone out, before
 * the next one is asked about.
 */
#include "platform/webrtc/rtc_screen_change_map.h"

#include <algorithm>
#include <cstring>

namespace zembra {

namespace {

constexpr int kBlock = 16;

// Marks the blocks (`block` pixels of this plane wide and high) where `plane` differs from `sent`. A
// block found changed is not compared again, so that a picture changed all over costs one pass.
void markPlane(const std::uint8_t* plane, int stride, const std::uint8_t* sent, int sentStride, int width, int height,
               int block, int columns, std::vector<std::int64_t>& codedUntil, std::int64_t until)
{
    for (int top = 0; top < height; top += block) {
        std::int64_t* blocks = codedUntil.data() + std::size_t(top / block) * std::size_t(columns);
        // Blocks an earlier plane marked in this same pass already hold `until`, so only the
        // others are left to compare; at zero the remaining lines are skipped.
        int unchanged = int(std::count_if(blocks, blocks + columns, [&](std::int64_t at) { return at != until; }));
        for (int y = top; y < std::min(height, top + block) && unchanged > 0; ++y) {
            const std::uint8_t* line = plane + std::size_t(y) * std::size_t(stride);
            const std::uint8_t* sentLine = sent + std::size_t(y) * std::size_t(sentStride);
            // One compare of the whole line spares the block by block search where nothing
            // changed.
            if (std::memcmp(line, sentLine, std::size_t(width)) == 0) {
                continue;
            }
            for (int column = 0; column < columns && column * block < width; ++column) {
                const int x = column * block;
                if (blocks[column] != until &&
                    std::memcmp(line + x, sentLine + x, std::size_t(std::min(block, width - x))) != 0) {
                    blocks[column] = until;
                    --unchanged;
                }
            }
        }
    }
}

}  // namespace

const std::vector<std::uint8_t>& RtcScreenChangeMap::next(const rtc::scoped_refptr<webrtc::I420BufferInterface>& picture,
                                                          std::int64_t timeUs)
{
    _pending = picture;
    // Until a first picture has gone out there is nothing to compare with, so each call starts
    // over with every block coded.
    if (!_sent || picture->width() != _width || picture->height() != _height) {
        reset(picture->width(), picture->height(), timeUs);
    } else {
        markChangedBlocks(*picture, timeUs + kCodedAfterChange.count());
    }
    _all = true;
    for (std::size_t index = 0; index < _map.size(); ++index) {
        // A block changed at 1,000,000 µs is coded until 3,000,000: a picture at 2,999,999 still
        // codes it, one at 3,000,000 does not.
        _map[index] = _codedUntil[index] > timeUs ? 1 : 0;
        _all = _all && _map[index];
    }
    return _map;
}

void RtcScreenChangeMap::sent()
{
    // Shares the buffer rather than copying it, so its pixels must not be altered afterwards.
    _sent = _pending;
}

void RtcScreenChangeMap::keyFrame(std::int64_t timeUs)
{
    std::fill(_codedUntil.begin(), _codedUntil.end(), timeUs + kCodedAfterChange.count());
}

void RtcScreenChangeMap::reset(int width, int height, std::int64_t timeUs)
{
    _width = width;
    _height = height;
    // Rounded up so that edge pixels get a block too: 1920×1080 gives 120 columns and 68 rows, the
    // last row covering 8 lines.
    _columns = (width + kBlock - 1) / kBlock;
    _rows = (height + kBlock - 1) / kBlock;
    _codedUntil.assign(std::size_t(_columns) * std::size_t(_rows), timeUs + kCodedAfterChange.count());
    _map.assign(_codedUntil.size(), 1);
    _sent = nullptr;
}

void RtcScreenChangeMap::markChangedBlocks(const webrtc::I420BufferInterface& picture, std::int64_t codedUntil)
{
    // Chroma planes have half the sides, rounded up, so blocks of 8 there fall on the same map
    // entries as 16 luma pixels.
    const int chromaWidth = (_width + 1) / 2;
    const int chromaHeight = (_height + 1) / 2;
    markPlane(picture.DataY(), picture.StrideY(), _sent->DataY(), _sent->StrideY(), _width, _height, kBlock, _columns,
              _codedUntil, codedUntil);
    markPlane(picture.DataU(), picture.StrideU(), _sent->DataU(), _sent->StrideU(), chromaWidth, chromaHeight, kBlock / 2,
              _columns, _codedUntil, codedUntil);
    markPlane(picture.DataV(), picture.StrideV(), _sent->DataV(), _sent->StrideV(), chromaWidth, chromaHeight, kBlock / 2,
              _columns, _codedUntil, codedUntil);
}

}  // namespace zembra
