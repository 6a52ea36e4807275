#pragma once

#include <api/scoped_refptr.h>
#include <api/video/video_frame_buffer.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace zembra {

// Which 16×16 blocks of a screen picture the encoder codes. A still screen changes in a few blocks
// at a time; coding only those (and skipping the rest as unchanged) makes the cost of a frame follow
// the change instead of the screen's size. A block is coded when it differs from the picture last
// sent, and for a while after (the frames after a change refine it), and every block is for a while
// after a key frame or a new size.
class RtcScreenChangeMap {
public:
    // How long a block is still coded after it changed or after a key frame: the second of refining
    // frames a large change gets, and the still repeats after it.
    static constexpr std::chrono::microseconds kCodedAfterChange = std::chrono::seconds(2);

    // The map for `picture` at `timeUs`: one byte a block, row by row, 1 where the block is coded.
    const std::vector<std::uint8_t>& next(const rtc::scoped_refptr<webrtc::I420BufferInterface>& picture,
                                          std::int64_t timeUs);
    // The picture of the last `next` went out: later changes are seen against it. A picture that did
    // not go out (dropped) leaves its changes to be seen again in the next one.
    void sent();
    // A key frame went out at `timeUs`: every block is coded again for a while, so that it sharpens.
    void keyFrame(std::int64_t timeUs);

    int columns() const { return _columns; }
    int rows() const { return _rows; }
    // Whether the last map codes every block.
    bool all() const { return _all; }

private:
    void reset(int width, int height, std::int64_t timeUs);
    void markChangedBlocks(const webrtc::I420BufferInterface& picture, std::int64_t codedUntil);

    int _width = 0;
    int _height = 0;
    int _columns = 0;
    int _rows = 0;
    bool _all = true;
    rtc::scoped_refptr<webrtc::I420BufferInterface> _sent;
    rtc::scoped_refptr<webrtc::I420BufferInterface> _pending;
    // Per block, the time until which it is coded.
    std::vector<std::int64_t> _codedUntil;
    std::vector<std::uint8_t> _map;
};

}  // namespace zembra
