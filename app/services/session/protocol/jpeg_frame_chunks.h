#pragma once

// The JPEG frame chunk message: one piece of a frame's base64 JPEG text as one JSON text message
// on "frames", "relay_frames" or "reverse_frames". The host writes it; the viewer reassembles it
// and writes its own reverse frames in the same form.

#include "platform/json/json_read.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace zembra {

// Pieces of at most this many base64 characters keep every message far below the data channels'
// message size limit.
inline constexpr int kJpegFrameChunkSize = 12000;
// The longest piece a reader takes: the link service cuts pieces of at most this many characters,
// whatever it is asked for.
inline constexpr int kJpegFrameChunkMaxSize = 20000;

// One piece of a frame: "f" frame id, "i" index from 0, "n" piece count, "w" and "h" the frame's
// size in pixels (0 when unknown), "d" the piece of base64 text.
struct JpegFrameChunk {
    QString frameId;
    int index = 0;
    int count = 0;
    int width = 0;
    int height = 0;
    QString data;

    bool operator==(const JpegFrameChunk&) const = default;
};

// The message in its key order "f", "i", "n", "w", "h", "d".
Json jpegFrameChunkMessage(const JpegFrameChunk& chunk);
QByteArray encodeJpegFrameChunk(const JpegFrameChunk& chunk);

// Every piece of one frame whose base64 text is already cut (as the link service sends it), in
// index order; no piece for an empty list.
std::vector<JpegFrameChunk> jpegFrameChunks(const QString& frameId, int width, int height, const QStringList& pieces);
// Cuts a JPEG file's base64 text into pieces of at most `chunkSize` characters.
std::vector<JpegFrameChunk> jpegFrameChunksForFile(const QString& frameId, int width, int height,
                                                    const QByteArray& jpeg, int chunkSize = kJpegFrameChunkSize);

// Reads one chunk message: "f" and "d" texts (empty when missing), "i", "n", "w", "h" integers
// (0 when missing). A value of another kind, a negative number, an index outside 0..n-1, or a "d"
// longer than kJpegFrameChunkMaxSize throws FormatError.
JpegFrameChunk readJpegFrameChunk(const Json& message);

// One reassembled frame: the decoded JPEG file and the "w" and "h" of its pieces.
struct RemoteFrame {
    QByteArray bytes;
    int width = 0;
    int height = 0;

    bool operator==(const RemoteFrame&) const = default;
};

}  // namespace zembra
