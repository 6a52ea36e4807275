#pragma once

#include "app/services/session/protocol/jpeg_frame_chunks.h"
#include "platform/webrtc/rtc_types.h"

#include <QByteArray>
#include <QImage>
#include <functional>
#include <memory>
#include <QString>
#include <map>
#include <optional>

namespace zembra {

// Joins the JPEG frame chunk messages of one channel into frames. A frame is delivered only when
// every index 0..n-1 of one frame id arrived with the same n, w and h; a piece of another frame id
// discards the partial frame, so a lost piece never blocks newer frames.
class RemoteFrameAssembler {
public:
    // The link service sends at most 400 pieces of a frame; with pieces of at most
    // kJpegFrameChunkMaxSize characters, a partial frame holds at most 8 MB of text.
    static constexpr int kMaxPieces = 400;

    // Takes one message; the frame when it completes one. Throws FormatError for a piece that
    // cannot be used (it is dropped; an undecodable frame is dropped whole).
    std::optional<RemoteFrame> add(const RtcDataChannelMessage& message);
    // Drops the partial frame.
    void reset();

private:
    struct Frame {
        QString id;
        int pieceCount = 0;
        int width = 0;
        int height = 0;
        // Base64 is ASCII: one byte a character, half of what the text would hold.
        std::map<int, QByteArray> pieces;
    };
    std::optional<Frame> _frame;
};

// Turns JPEG frames into pictures off the event loop: one decode at a time, and only the newest
// frame waits behind it, so a burst of frames never queues up latency.
class RemoteFrameDecoder {
public:
    // `onImage` runs on the event loop with each decoded picture; undecodable frames are skipped.
    explicit RemoteFrameDecoder(std::function<void(const QImage&, const RemoteFrame&)> onImage);
    ~RemoteFrameDecoder();
    RemoteFrameDecoder(const RemoteFrameDecoder&) = delete;
    RemoteFrameDecoder& operator=(const RemoteFrameDecoder&) = delete;

    void decode(RemoteFrame frame);
    // Drops the waiting frame; a decode under way is not delivered.
    void dispose();

    // Reads a JPEG file with Qt's image reader; a null image when it is not one.
    static QImage decodeNow(const QByteArray& jpeg);

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace zembra
