#include "app/services/session/remote_control_viewer_frames.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <limits>

namespace zembra {

namespace {

int pieceNumber(const Json& object, const char* key, bool required)
{
    const auto value = json::integer(object, key);
    if (!value) {
        if (required) {
            throw FormatError(QStringLiteral("frame piece without \"%1\"").arg(QLatin1String(key)));
        }
        return 0;
    }
    if (*value < 0 || *value > std::numeric_limits<int>::max()) {
        throw FormatError(QStringLiteral("frame piece \"%1\" out of range: %2").arg(QLatin1String(key)).arg(*value));
    }
    return int(*value);
}

}  // namespace

std::optional<RemoteFrame> RemoteFrameAssembler::add(const RtcDataChannelMessage& message)
{
    if (message.binary) {
        return std::nullopt;
    }
    const Json piece = json::parseObject(message.data);
    const auto* frameId = json::member(piece, "f");
    if (!frameId || !frameId->is_string()) {
        throw FormatError(QStringLiteral("frame piece without a text \"f\""));
    }
    const QString id = json::textForm(*frameId);
    const int index = pieceNumber(piece, "i", true);
    const int count = pieceNumber(piece, "n", true);
    const int width = pieceNumber(piece, "w", false);
    const int height = pieceNumber(piece, "h", false);
    const auto data = json::string(piece, "d");
    if (count < 1 || count > kMaxPieces) {
        throw FormatError(QStringLiteral("frame piece count out of range: %1").arg(count));
    }
    if (index >= count) {
        throw FormatError(QStringLiteral("frame piece index %1 outside %2 pieces").arg(index).arg(count));
    }

    // Without an id no two pieces can be told to belong together: each one starts a frame.
    if (!_frame || id.isEmpty() || _frame->id != id) {
        _frame = Frame{.id = id, .pieceCount = count, .width = width, .height = height, .pieces = {}};
    } else if (_frame->pieceCount != count || _frame->width != width || _frame->height != height) {
        _frame.reset();
        throw FormatError(QStringLiteral("frame %1 changed its size or piece count").arg(id));
    }
    _frame->pieces.insert_or_assign(index, data.value_or(QString()));
    if (int(_frame->pieces.size()) < _frame->pieceCount) {
        return std::nullopt;
    }

    const Frame frame = std::move(*_frame);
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
