#include "app/services/session/viewer/remote_control_viewer_frames.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QThreadPool>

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
    // A character outside Latin-1 becomes "?", which the base64 decoder refuses.
    _frame->pieces.insert_or_assign(chunk.index, chunk.data.toLatin1());
    if (int(_frame->pieces.size()) < _frame->pieceCount) {
        return std::nullopt;
    }

    const Frame frame = std::move(*_frame);
    _frame.reset();
    qsizetype length = 0;
    for (const auto& [pieceIndex, pieceText] : frame.pieces) {
        length += pieceText.size();
    }
    QByteArray text;
    text.reserve(length);
    for (const auto& [pieceIndex, pieceText] : frame.pieces) {
        text += pieceText;
    }
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw FormatError(QStringLiteral("frame %1 is not valid base64").arg(frame.id));
    }
    return RemoteFrame{.bytes = std::move(*decoded), .width = frame.width, .height = frame.height};
}

void RemoteFrameAssembler::reset()
{
    _frame.reset();
}

struct RemoteFrameDecoder::State : std::enable_shared_from_this<State> {
    std::function<void(const QImage&, const RemoteFrame&)> onImage;
    std::optional<RemoteFrame> waiting;
    bool decoding = false;

    void startNext()
    {
        if (!waiting) {
            decoding = false;
            return;
        }
        decoding = true;
        std::weak_ptr<State> weak = weak_from_this();
        QThreadPool::globalInstance()->start([weak, frame = std::exchange(waiting, std::nullopt).value()]() mutable {
            QImage image = decodeNow(frame.bytes);
            // The application object outlives every decoder; the decoder itself may be gone by now.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, image = std::move(image), frame = std::move(frame)] {
                    const auto state = weak.lock();
                    if (!state) {
                        return;
                    }
                    if (!image.isNull() && state->onImage) {
                        state->onImage(image, frame);
                    }
                    state->startNext();
                },
                Qt::QueuedConnection);
        });
    }
};

RemoteFrameDecoder::RemoteFrameDecoder(std::function<void(const QImage&, const RemoteFrame&)> onImage)
    : _state(std::make_shared<State>())
{
    _state->onImage = std::move(onImage);
}

RemoteFrameDecoder::~RemoteFrameDecoder()
{
    dispose();
}

void RemoteFrameDecoder::decode(RemoteFrame frame)
{
    if (!_state) {
        return;
    }
    _state->waiting = std::move(frame);
    if (!_state->decoding) {
        _state->startNext();
    }
}

void RemoteFrameDecoder::dispose()
{
    _state.reset();
}

QImage RemoteFrameDecoder::decodeNow(const QByteArray& jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

}  // namespace zembra
