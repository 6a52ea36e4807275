#include "app/services/session/protocol/jpeg_frame_chunks.h"

#include "platform/errors/errors.h"

namespace zembra {

Json jpegFrameChunkMessage(const JpegFrameChunk& chunk)
{
    return Json{
        {"f", chunk.frameId.toStdString()}, {"i", chunk.index},  {"n", chunk.count},
        {"w", chunk.width},                 {"h", chunk.height}, {"d", chunk.data.toStdString()},
    };
}

QByteArray encodeJpegFrameChunk(const JpegFrameChunk& chunk)
{
    return json::toBytes(jpegFrameChunkMessage(chunk));
}

std::vector<JpegFrameChunk> jpegFrameChunks(const QString& frameId, int width, int height, const QStringList& pieces)
{
    std::vector<JpegFrameChunk> chunks;
    chunks.reserve(std::size_t(pieces.size()));
    const int count = int(pieces.size());
    for (int index = 0; index < count; ++index) {
        chunks.push_back({frameId, index, count, width, height, pieces[index]});
    }
    return chunks;
}

std::vector<JpegFrameChunk> jpegFrameChunksForFile(const QString& frameId, int width, int height,
                                                    const QByteArray& jpeg, int chunkSize)
{
    if (chunkSize < 1) {
        throw ArgumentError(QStringLiteral("chunkSize"), QStringLiteral("must be positive"));
    }
    const QString text = QString::fromLatin1(jpeg.toBase64());
    QStringList pieces;
    for (qsizetype offset = 0; offset < text.size(); offset += chunkSize) {
        pieces << text.mid(offset, chunkSize);
    }
    return jpegFrameChunks(frameId, width, height, pieces);
}

JpegFrameChunk readJpegFrameChunk(const Json& message)
{
    if (!message.is_object()) {
        throw FormatError(QStringLiteral("frame chunk is not an object"));
    }
    auto count = [&](std::string_view key) {
        const std::int64_t value = json::integerOr(message, key, 0);
        if (value < 0) {
            throw FormatError(QStringLiteral("frame chunk field %1 is negative").arg(QLatin1String(key.data())));
        }
        return json::checkedInt32(value, key);
    };
    JpegFrameChunk chunk{
        .frameId = json::string(message, "f").value_or(QString()),
        .index = count("i"),
        .count = count("n"),
        .width = count("w"),
        .height = count("h"),
        .data = json::string(message, "d").value_or(QString()),
    };
    if (chunk.index >= chunk.count) {
        throw FormatError(QStringLiteral("frame chunk index outside its frame"));
    }
    if (chunk.data.size() > kJpegFrameChunkMaxSize) {
        throw FormatError(QStringLiteral("frame chunk longer than %1 characters").arg(kJpegFrameChunkMaxSize));
    }
    return chunk;
}

}  // namespace zembra
