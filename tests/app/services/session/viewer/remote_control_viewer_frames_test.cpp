#include "app/services/session/viewer/remote_control_viewer_frames.h"
#include "app/services/session/viewer/remote_control_viewer.h"
#include "platform/json/json_read.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

struct Piece {
    // Keys left out of the message when absent.
    std::optional<Json> f;
    std::optional<Json> i;
    std::optional<Json> n;
    int w = 40;
    int h = 30;
    QString d;
};

RtcDataChannelMessage chunk(const Piece& piece)
{
    Json message = Json::object();
    if (piece.f) {
        message["f"] = *piece.f;
    }
    if (piece.i) {
        message["i"] = *piece.i;
    }
    if (piece.n) {
        message["n"] = *piece.n;
    }
    message["w"] = piece.w;
    message["h"] = piece.h;
    message["d"] = piece.d.toStdString();
    return {.binary = false, .data = QByteArray::fromStdString(message.dump())};
}

// "JPEGDATA!" cut into three base64 pieces.
const QString kWhole = QString::fromLatin1(QByteArray("JPEGDATA!").toBase64());
const QString kP0 = kWhole.mid(0, 4);
const QString kP1 = kWhole.mid(4, 4);
const QString kP2 = kWhole.mid(8);

Piece p(const char* frame, int index, int count, const QString& data)
{
    return {.f = Json(frame), .i = Json(index), .n = Json(count), .d = data};
}

struct Case {
    const char* name;
    std::vector<Piece> pieces;
    // The texts of the frames delivered, in order.
    std::vector<QByteArray> delivered;
};

TEST(RemoteFrameAssembler, DeliversOnlyWholeFramesOfOneId)
{
    Piece wrongSize = p("a", 2, 3, kP2);
    wrongSize.w = 41;
    const std::vector<Case> cases = {
        {"in order", {p("a", 0, 3, kP0), p("a", 1, 3, kP1), p("a", 2, 3, kP2)}, {"JPEGDATA!"}},
        {"out of order", {p("a", 2, 3, kP2), p("a", 0, 3, kP0), p("a", 1, 3, kP1)}, {"JPEGDATA!"}},
        {"repeated index replaces", {p("a", 0, 3, "xxxx"), p("a", 0, 3, kP0), p("a", 1, 3, kP1), p("a", 2, 3, kP2)},
         {"JPEGDATA!"}},
        {"missing piece", {p("a", 0, 3, kP0), p("a", 2, 3, kP2)}, {}},
        {"index out of range never completes", {p("a", 0, 3, kP0), p("a", 1, 3, kP1), p("a", 7, 3, kP2)}, {}},
        {"negative index", {p("a", -1, 1, kWhole)}, {}},
        {"n = 0", {p("a", 0, 0, kWhole)}, {}},
        {"n = 401", {p("a", 0, 401, kWhole)}, {}},
        {"n = 1", {p("a", 0, 1, kWhole)}, {"JPEGDATA!"}},
        {"new id drops the partial frame",
         {p("a", 0, 3, kP0), p("a", 1, 3, kP1), p("b", 0, 1, kWhole), p("a", 2, 3, kP2)}, {"JPEGDATA!"}},
        {"size change drops the frame", {p("a", 0, 3, kP0), p("a", 1, 3, kP1), wrongSize}, {}},
        {"empty id never joins pieces", {p("", 0, 2, kP0), p("", 1, 2, kP1 + kP2)}, {}},
        {"empty id, one piece", {p("", 0, 1, kWhole), p("", 0, 1, kWhole)}, {"JPEGDATA!", "JPEGDATA!"}},
        {"bad base64 drops the frame, next one arrives", {p("a", 0, 1, "@@@@"), p("a", 0, 1, kWhole)}, {"JPEGDATA!"}},
        {"frame id not a text", {{.f = Json(7), .i = Json(0), .n = Json(1), .d = kWhole}}, {}},
        {"index a fraction", {{.f = Json("a"), .i = Json(0.5), .n = Json(1), .d = kWhole}}, {}},
        {"count missing", {{.f = Json("a"), .i = Json(0), .n = std::nullopt, .d = kWhole}}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RemoteFrameAssembler assembler;
        std::vector<QByteArray> delivered;
        for (const auto& piece : testCase.pieces) {
            try {
                if (auto frame = assembler.add(chunk(piece))) {
                    EXPECT_EQ(frame->width, piece.w);
                    EXPECT_EQ(frame->height, piece.h);
                    delivered.push_back(frame->bytes);
                }
            } catch (const FormatError&) {
            }
        }
        EXPECT_EQ(delivered, testCase.delivered);
    }
}

TEST(RemoteFrameAssembler, IgnoresBinaryAndRefusesMalformedJson)
{
    RemoteFrameAssembler assembler;
    EXPECT_FALSE(assembler.add({.binary = true, .data = "whatever"}).has_value());
    EXPECT_THROW(assembler.add({.binary = false, .data = "{not json"}), FormatError);
    EXPECT_THROW(assembler.add({.binary = false, .data = "[1,2]"}), FormatError);
}

// Pieces as long as the link service cuts them make a frame; a longer one is refused and nothing
// of it is kept, so a hostile host cannot make the console hold hundreds of MiB for one frame.
TEST(RemoteFrameAssembler, PiecesAreBoundToTheLongestTheLinkServiceCuts)
{
    RemoteFrameAssembler assembler;
    const QByteArray jpeg(kJpegFrameChunkMaxSize / 4 * 3 * 2, 'j');
    const QString text = QString::fromLatin1(jpeg.toBase64());
    EXPECT_FALSE(assembler.add(chunk(p("a", 0, 2, text.left(kJpegFrameChunkMaxSize)))).has_value());
    const auto frame = assembler.add(chunk(p("a", 1, 2, text.mid(kJpegFrameChunkMaxSize))));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->bytes, jpeg);

    const QString tooLong(kJpegFrameChunkMaxSize + 4, u'A');
    for (int index = 0; index < RemoteFrameAssembler::kMaxPieces; ++index) {
        EXPECT_THROW(assembler.add(chunk(p("b", index, RemoteFrameAssembler::kMaxPieces, tooLong))), FormatError);
    }
}

TEST(RemoteFrameAssembler, MissingSizeCountsAsZero)
{
    RemoteFrameAssembler assembler;
    const Json message{{"f", "a"}, {"i", 0}, {"n", 1}, {"d", kWhole.toStdString()}};
    const auto frame = assembler.add({.binary = false, .data = QByteArray::fromStdString(message.dump())});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 0);
    EXPECT_EQ(frame->height, 0);
}

}  // namespace
}  // namespace zembra
