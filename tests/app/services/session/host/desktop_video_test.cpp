#include "app/services/session/host/desktop_video.h"
#include "app/services/session/host/desktop_video_sampler.h"
#include "app/services/session/protocol/desktop_video_trace.h"
#include "app/services/session/protocol/jpeg_frame_chunks.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using Preset = DesktopVideoQualityPreset;
using Route = IceTransportRoute;

TEST(JpegProfiles, PerPresetAndRoute)
{
    struct Case {
        Preset preset;
        Route route;
        ScreenStreamProfile expected;
    };
    const Case cases[] = {
        {Preset::economy, Route::direct, {55, 1024, 125ms, 400000}},
        {Preset::balanced, Route::checking, {65, 1280, 100ms, 400000}},
        {Preset::high, Route::stun, {85, 3840, 83ms, 400000}},
        {Preset::maximum, Route::direct, {92, 3840, 83ms, 400000}},
        {Preset::economy, Route::turn, {55, 1024, 125ms, 260000}},
        {Preset::balanced, Route::turn, {65, 1280, 100ms, 260000}},
        {Preset::high, Route::turn, {85, 3840, 125ms, 260000}},
        {Preset::maximum, Route::turn, {92, 3840, 125ms, 260000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jpegProfileForQuality(c.route, c.preset), c.expected) << c.preset.name().toStdString();
    }
    EXPECT_NE(jpegProfileForQuality(Route::direct, Preset::high), jpegProfileForQuality(Route::turn, Preset::high));
}

TEST(SenderBudget, TurnCapsBitrateAndFrameRate)
{
    for (Preset::Value value : Preset::values) {
        const Preset preset(value);
        EXPECT_EQ(desktopVideoBudget(preset, Route::direct),
                  (DesktopVideoBudget{preset.minBitrateBps(), preset.maxBitrateBps(), preset.fps()}));
        const DesktopVideoBudget relay = desktopVideoBudget(preset, Route::turn);
        EXPECT_LE(relay.minBitrateBps, 500000);
        EXPECT_LE(relay.frameRate, 20);
    }
    EXPECT_EQ(desktopVideoBudget(Preset::balanced, Route::turn), (DesktopVideoBudget{500000, 5000000, 20}));
    const int maxima[] = {3000000, 5000000, 8000000, 10000000};
    for (Preset::Value value : Preset::values) {
        EXPECT_EQ(desktopVideoBudget(Preset(value), Route::turn).maxBitrateBps, maxima[value]);
    }
}

TEST(SenderBudget, ScaleFactor)
{
    EXPECT_DOUBLE_EQ(desktopVideoScaleFactor(2560, 1440, 1920), 2560.0 / 1920.0);
    EXPECT_DOUBLE_EQ(desktopVideoScaleFactor(2560, 1440, 1280), 2.0);
    EXPECT_DOUBLE_EQ(desktopVideoScaleFactor(1920, 1080, 1920), 1.0);
    EXPECT_DOUBLE_EQ(desktopVideoScaleFactor(0, 0, 1280), 1.0);
    EXPECT_DOUBLE_EQ(desktopVideoScaleFactor(1080, 1920, 1280), 1.5) << "the longer side counts, portrait too";
}

TEST(BitrateSdp, OnlyH264FormatLinesGetTheBudget)
{
    const QString vp8Only = QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"
                                           "a=fmtp:96 foo=1\r\n");
    EXPECT_EQ(desktopVideoBitrateSdp(vp8Only, Preset::balanced, Route::turn), vp8Only);

    const QString sdp = QStringLiteral(
        "v=0\r\n"
        "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103\r\n"
        "a=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-max-bitrate=1\r\n"
        "a=rtpmap:102 h264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;X-Google-Max-Bitrate=99;packetization-mode=1\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n");
    const QString expected = QStringLiteral(
        "v=0\r\n"
        "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103\r\n"
        "a=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-max-bitrate=1\r\n"
        "a=rtpmap:102 h264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;x-google-start-bitrate=1500;"
        "x-google-min-bitrate=500;x-google-max-bitrate=5000\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n");
    EXPECT_EQ(desktopVideoBitrateSdp(sdp, Preset::balanced, Route::turn).toStdString(), expected.toStdString());
}

TEST(StatsReading, CodecOfTheOutboundVideo)
{
    const std::vector<Json> reports = {
        {{"id", "OA"}, {"type", "outbound-rtp"}, {"kind", "audio"}, {"codecId", "CA"}},
        {{"id", "OV"}, {"type", "outbound-rtp"}, {"mediaType", "video"}, {"codecId", "CV"}},
        {{"id", "CA"}, {"type", "codec"}, {"mimeType", "audio/opus"}},
        {{"id", "CV"}, {"type", "codec"}, {"mimeType", "video/VP8"}},
    };
    EXPECT_EQ(desktopVideoCodecFromStats(reports), QStringLiteral("video/vp8"));
    EXPECT_EQ(desktopVideoCodecFromStats({reports[1]}), std::nullopt) << "no codec report";
    EXPECT_EQ(desktopVideoCodecFromStats({reports[0], reports[2]}), std::nullopt);
}

TEST(StatsReading, RelayDegradationFirstMatchWins)
{
    const QString cpu = QStringLiteral("cpu");
    const QString bandwidth = QStringLiteral("bandwidth");
    EXPECT_EQ(relayVideoDegradation(45.0, 1000, false, cpu, 1280), QStringLiteral("Risoluzione video ridotta su TURN (1000px)."));
    EXPECT_EQ(relayVideoDegradation(38.6, 1280, true, std::nullopt, 1280),
              QStringLiteral("Compressione H.264 eccessiva su TURN (QP 39)."));
    EXPECT_EQ(relayVideoDegradation(38.0, 1280, false, bandwidth, 1280), QStringLiteral("Encoder fermo su TURN: bandwidth."));
    EXPECT_EQ(relayVideoDegradation(std::nullopt, std::nullopt, true, cpu, 0), QStringLiteral("Encoder H.264 sotto carico CPU."));
    EXPECT_EQ(relayVideoDegradation(std::nullopt, 1200, true, bandwidth, 1280), std::nullopt);
}

TEST(Preview, SentOnlyWhileANewTrackStarts)
{
    const auto now = DesktopVideoClock::now();
    const auto deadline = now + 5s;
    EXPECT_TRUE(shouldSendDesktopPreview(false, std::nullopt, now, std::nullopt, false, true)) << "no track: JPEG";
    EXPECT_FALSE(shouldSendDesktopPreview(false, std::nullopt, now, deadline, true, true)) << "viewer ready";
    EXPECT_FALSE(shouldSendDesktopPreview(false, std::nullopt, now, std::nullopt, true, false)) << "no window";
    EXPECT_TRUE(shouldSendDesktopPreview(false, std::nullopt, now, deadline, true, false));
    EXPECT_FALSE(shouldSendDesktopPreview(false, now - 699ms, now, deadline, true, false));
    EXPECT_TRUE(shouldSendDesktopPreview(false, now - 700ms, now, deadline, true, false));
    EXPECT_FALSE(shouldSendDesktopPreview(false, now - 1s, deadline, deadline, true, false)) << "window over";
    EXPECT_TRUE(shouldSendDesktopPreview(true, now, deadline + 1s, deadline, true, false)) << "fallback support";
}

TEST(CodecPriority, OrdersAndFilters)
{
    const QList<RtcCodecCapability> capabilities = {
        {.mimeType = "video/H264", .sdpFmtpLine = "profile-level-id=42e01f"},
        {.mimeType = "video/rtx"},
        {.mimeType = "video/VP8"},
        {.mimeType = "video/red"},
        {.mimeType = "video/H264", .sdpFmtpLine = "profile-level-id=640c1f"},
    };
    QStringList mac;
    for (const auto& c : prioritizeMacScreenCodecs(capabilities)) {
        mac << c.mimeType + c.sdpFmtpLine;
    }
    EXPECT_EQ(mac, (QStringList{"video/VP8", "video/H264profile-level-id=42e01f", "video/rtx", "video/red",
                                "video/H264profile-level-id=640c1f"}));
    QStringList h264;
    for (const auto& c : prioritizeDesktopVideoCodec(capabilities, DesktopVideoCodec::h264)) {
        h264 << c.mimeType + c.sdpFmtpLine;
    }
    EXPECT_EQ(h264, (QStringList{"video/H264profile-level-id=42e01f", "video/H264profile-level-id=640c1f", "video/rtx"}));
}

TEST(JpegFrameChunks, BuildAndRead)
{
    const auto one = jpegFrameChunks(QStringLiteral("f7"), 800, 600, {QStringLiteral("QUJD")});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(jpegFrameChunkMessage(one[0]).dump(), R"({"f":"f7","i":0,"n":1,"w":800,"h":600,"d":"QUJD"})");
    EXPECT_TRUE(jpegFrameChunks(QStringLiteral("f8"), 1, 1, {}).empty());

    const QByteArray jpeg(30000, '\xff');
    const auto pieces = jpegFrameChunksForFile(QStringLiteral("relay-1"), 10, 20, jpeg);
    ASSERT_EQ(pieces.size(), 4u) << "40000 base64 characters in pieces of 12000";
    QString joined;
    for (const JpegFrameChunk& chunk : pieces) {
        EXPECT_LE(chunk.data.size(), kJpegFrameChunkSize);
        EXPECT_EQ(readJpegFrameChunk(json::parseObject(encodeJpegFrameChunk(chunk))), chunk);
        joined += chunk.data;
    }
    EXPECT_EQ(QByteArray::fromBase64(joined.toLatin1()), jpeg);

    EXPECT_EQ(readJpegFrameChunk(Json{{"n", 1}}), (JpegFrameChunk{.count = 1})) << "missing values read as empty";
    for (const Json& bad : {Json{{"i", 2}, {"n", 2}}, Json{{"i", -1}, {"n", 2}}, Json{{"f", 3}, {"n", 1}},
                            Json{{"i", 0.5}, {"n", 1}}, Json::object()}) {
        EXPECT_THROW(readJpegFrameChunk(bad), FormatError) << bad.dump();
    }
}

// One outbound video report of a sample; timestamps in microseconds, as the layer gives them.
Json outbound(double timestampUs, double bytesSent, double framesEncoded, Json extra = Json::object())
{
    Json report{{"id", "OV"}, {"type", "outbound-rtp"}, {"kind", "video"}, {"timestamp", timestampUs},
                {"bytesSent", bytesSent}, {"framesEncoded", framesEncoded}};
    for (const auto& [key, value] : extra.items()) {
        report[key] = value;
    }
    return report;
}

TEST(StatsSampler, RatesFromTheLayersMicroseconds)
{
    DesktopVideoSampler sampler;
    DesktopVideoSample first = sampler.read({outbound(1'000'000, 1000, 10)}, {});
    sampler.commit();
    EXPECT_TRUE(first.present);
    EXPECT_EQ(first.bitrateKbps, std::nullopt);
    EXPECT_EQ(first.frameRate, std::nullopt);
    DesktopVideoSample second = sampler.read({outbound(2'000'000, 126000, 40, {{"frameWidth", 1920}})}, {});
    sampler.commit();
    EXPECT_EQ(second.bitrateKbps, 1000) << "125000 bytes in 1 s";
    EXPECT_EQ(second.frameRate, 30);
    EXPECT_EQ(second.frameWidth, 1920);
    EXPECT_FALSE(sampler.read({{{"type", "outbound-rtp"}, {"kind", "video"}}}, {}).present);
}

TEST(StatsSampler, ReducesOnTheThirdDegradedSampleAndLiftsAfterTwenty)
{
    DesktopVideoSampler sampler;
    double t = 0;
    double frames = 0;
    auto next = [&](bool cpu, bool reduced) {
        t += 1'000'000;
        frames += 30;
        Json extra = cpu ? Json{{"qualityLimitationReason", "cpu"}} : Json{{"qualityLimitationReason", "none"}};
        DesktopVideoSample sample = sampler.read({outbound(t, frames * 1000, frames, extra)}, {.loadReduced = reduced});
        sampler.commit();
        return sample.loadReduced;
    };
    next(false, false);
    EXPECT_EQ(next(true, false), std::nullopt);
    EXPECT_EQ(next(false, false), std::nullopt) << "a healthy sample restarts the count";
    EXPECT_EQ(next(true, false), std::nullopt);
    EXPECT_EQ(next(true, false), std::nullopt);
    EXPECT_EQ(next(true, false), std::optional<bool>(true));
    EXPECT_EQ(next(true, true), std::nullopt) << "reduced: no second attempt";
    sampler.clearHealthy();
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(next(false, true), std::nullopt) << i;
    }
    EXPECT_EQ(next(false, true), std::optional<bool>(false));
}

TEST(StatsSampler, AStalledRelayAsksForJpegAndStillReports)
{
    DesktopVideoSampler sampler;
    const DesktopVideoSampleContext relay{.route = Route::turn, .relayRecovery = true};
    sampler.read({outbound(0, 1000, 10)}, relay);
    sampler.commit();
    DesktopVideoSample sample;
    for (int i = 1; i <= 15; ++i) {
        sample = sampler.read({outbound(i * 1'000'000.0, 1000, 10, {{"qualityLimitationReason", "bandwidth"}})}, relay);
        if (i < 15) {
            EXPECT_EQ(sample.relayFallbackReason, std::nullopt) << i;
            sampler.commit();
        }
    }
    EXPECT_EQ(sample.relayFallbackReason, QStringLiteral("Encoder fermo su TURN per almeno 15 campioni: bandwidth."));
    // The sample itself is complete, so a declined fallback still has something to report.
    EXPECT_TRUE(sample.present);
    EXPECT_EQ(sample.frameRate, 0);
    EXPECT_EQ(sample.bitrateKbps, 0);

    DesktopVideoSampler withoutRecovery;
    const DesktopVideoSampleContext plain{.route = Route::turn};
    for (int i = 0; i <= 16; ++i) {
        sample = withoutRecovery.read({outbound(i * 1'000'000.0, 1000, 10, {{"qualityLimitationReason", "cpu"}})}, plain);
        withoutRecovery.commit();
        EXPECT_EQ(sample.relayFallbackReason, std::nullopt);
    }
}

TEST(StatsSampler, CloseSamplesGiveRatesButDoNotCount)
{
    DesktopVideoSampler sampler;
    sampler.read({outbound(0, 0, 0)}, {});
    sampler.commit();
    const DesktopVideoSample close =
        sampler.read({outbound(400'000, 50000, 12, {{"qualityLimitationReason", "cpu"}})}, {});
    sampler.commit();
    EXPECT_EQ(close.bitrateKbps, 1000);
    EXPECT_EQ(sampler.degradedSamples(), 0);
}

// Two passes a second apart: the line attributes the frames the encoder did not send to the stage
// that dropped them, and reads the estimate through the transport's selected pair.
TEST(SenderTrace, RatesDropsAndLimitsBetweenTwoPasses)
{
    auto pass = [](double seconds, double sourceFrames, double encoded, double bytes, double cpuSeconds) {
        return std::vector<Json>{
            outbound(seconds * 1e6, bytes, encoded,
                     {{"framesSent", encoded}, {"targetBitrate", 5'200'000}, {"mediaSourceId", "MS"}, {"transportId", "T"},
                      {"qualityLimitationReason", "cpu"},
                      {"qualityLimitationDurations", {{"none", seconds - cpuSeconds}, {"cpu", cpuSeconds}}},
                      {"frameWidth", 1920}, {"frameHeight", 1080}}),
            {{"id", "MS"}, {"type", "media-source"}, {"frames", sourceFrames}},
            {{"id", "T"}, {"type", "transport"}, {"selectedCandidatePairId", "CP2"}},
            {{"id", "CP1"}, {"type", "candidate-pair"}, {"availableOutgoingBitrate", 1'000'000}},
            {{"id", "CP2"}, {"type", "candidate-pair"}, {"availableOutgoingBitrate", 6'100'000}},
        };
    };
    DesktopVideoSenderTrace trace;
    EXPECT_EQ(trace.line(pass(10, 100, 90, 1'000'000, 1), {.framesIn = 95, .framesOut = 90}), std::nullopt)
        << "one pass gives no rates";
    const std::optional<QString> line = trace.line(pass(11, 130, 102, 1'750'000, 1.5), {.framesIn = 120, .framesOut = 102});
    ASSERT_TRUE(line);
    for (const char* part : {"t=1.0 s", "target=5.20", "available=6.10", "sent=6.00 Mbit/s", "source=30.0", "encoded=12.0",
                             "dropped before the encoder=5.0", "by the encoder=13.0", "limit=cpu (cpu 0.50)", "1920x1080"}) {
        EXPECT_TRUE(line->contains(QLatin1String(part))) << part << " in " << line->toStdString();
    }
    EXPECT_EQ(trace.line({{{"type", "inbound-rtp"}, {"kind", "video"}}}, {}), std::nullopt);
}

TEST(ReceiverTrace, StagesPerFrameBetweenTwoPasses)
{
    auto pass = [](double seconds, double frames, double jitterSeconds, double processingSeconds) {
        return std::vector<Json>{{{"id", "IV"}, {"type", "inbound-rtp"}, {"kind", "video"}, {"timestamp", seconds * 1e6},
                                  {"framesReceived", frames}, {"framesDecoded", frames}, {"framesDropped", 0},
                                  {"framesAssembledFromMultiplePackets", frames}, {"totalAssemblyTime", frames * 0.003},
                                  {"jitterBufferDelay", jitterSeconds}, {"jitterBufferEmittedCount", frames},
                                  {"totalDecodeTime", frames * 0.002}, {"totalProcessingDelay", processingSeconds}}};
    };
    DesktopVideoReceiverTrace trace;
    EXPECT_EQ(trace.line(pass(10, 300, 1.5, 3.0)), std::nullopt);
    const std::optional<QString> line = trace.line(pass(12, 360, 2.1, 3.9));
    ASSERT_TRUE(line);
    for (const char* part : {"received=30.0 decoded=30.0 dropped=0.0 fps", "assembly=3.0", "jitter buffer=10.0", "decode=2.0",
                             "receipt to decoded=15.0 ms"}) {
        EXPECT_TRUE(line->contains(QLatin1String(part))) << part << " in " << line->toStdString();
    }
}

}  // namespace
}  // namespace zembra
