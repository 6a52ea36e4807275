#include "app/services/session/remote_control_viewer_frames.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

namespace zembra {

std::optional<RemoteFrame> RemoteFrameAssembler::add(const RtcDataChannelMessage& message)
{
    if (message.binary) {
        return std::nullopt;
    }
    const JpegFrameChunk chunk = readJpegFrameChunk(json::parseObject(message.data));
    if (chunk.count < 1 || chunk.count > kMaxPieces) {
        throw FormatError(QStringLiteral("frame piece count out of range: %1").arg(chunk.count));
    }

    // Without an id no two pieces can be told to belong together: each one starts a frame.
    if (!_frame || chunk.frameId.isEmpty() || _frame->id != chunk.frameId) {
        _frame = Frame{.id = chunk.frameId, .pieceCount = chunk.count, .width = chunk.width, .height = chunk.height,
                       .pieces = {}};
    } else if (_frame->pieceCount != chunk.count || _frame->width != chunk.width || _frame->height != chunk.height) {
        _frame.reset();
        throw FormatError(QStringLiteral("frame %1 changed its size or piece count").arg(chunk.frameId));
    }
    // The map sorts by index and a repeated index overwrites its entry. With a count of 3, pieces
    // 2, 0, 0, 1 complete on the fourth message and join as 0, 1, 2.
    _frame->pieces.insert_or_assign(chunk.index, chunk.data);
    if (int(_frame->pieces.size()) < _frame->pieceCount) {
        return std::nullopt;
    }

    const Frame frame = std::move(*_frame);
    // Cleared before decoding, so a frame that fails below leaves nothing behind for the next
    // piece.
    _frame.reset();
    QString text;
    for (const auto& [pieceIndex, pieceText] : frame.pieces) {
        text += pieceText;
    }
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A character outside Latin-1 becomes "?", which the decoder refuses as well.
    if (!decoded) {
        throw FormatError(QStringLiteral("frame %1 is not valid base64").arg(frame.id));
    }
    return RemoteFrame{.bytes = std::move(*decoded), .width = frame.width, .height = frame.height};
}

void RemoteFrameAssembler::reset()
{
    _frame.reset();
}

}  // namespace zembra
