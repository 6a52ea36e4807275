#include "app/screens/receiver/host_screen_texts.h"

#include <gtest/gtest.h>

using namespace zembra;

TEST(HostScreenTexts, OnlineSinceShowsMicrosecondsOnlyWhenSet)
{
    const QDateTime time(QDate(2025, 3, 7), QTime(9, 15, 2, 123));
    EXPECT_EQ(formatOnlineSince(time, 456), "2025-03-07 09:15:02.123456");
    EXPECT_EQ(formatOnlineSince(time, 7), "2025-03-07 09:15:02.123007");
    EXPECT_EQ(formatOnlineSince(time), "2025-03-07 09:15:02.123");
}

TEST(HostScreenTexts, PermissionAnswers)
{
    const QString unavailable = "Stato autorizzazioni Mac non disponibile.";
    const QString prefix = "Per usare il controllo remoto, abilita ";
    const QString suffix = " per Zembra in Impostazioni di Sistema → Privacy e sicurezza. Se richiesto da macOS, riapri il QS.";
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {R"({"screen": true, "input": true})", std::nullopt},
        {R"({"screen": true, "input": false})", prefix + "Accessibilità" + suffix},
        {R"({"screen": false, "input": true})", prefix + "Registrazione schermo" + suffix},
        {R"({"screen": false, "input": false})", prefix + "Registrazione schermo e Accessibilità" + suffix},
        // Only the literal true grants.
        {R"({"screen": "true", "input": 1})", prefix + "Registrazione schermo e Accessibilità" + suffix},
        {R"({"screen": true})", unavailable},
        {R"(null)", unavailable},
        {R"([true, true])", unavailable},
    };
    for (const auto& [answer, message] : cases) {
        EXPECT_EQ(readMacPermissionAnswer(Json::parse(answer)).message, message) << answer;
    }
}

TEST(HostScreenTexts, StatisticsLinePerTransport)
{
    HostStats preview{.transport = QString::fromUtf8(kJpegVideoTransport), .previewing = true};
    EXPECT_EQ(hostStatsText(preview), "Anteprima JPEG · avvio video WebRTC");
    HostStats video{.transport = QString::fromUtf8(kWebRtcVideoTransport),
                    .bitrateKbps = 2500,
                    .frameRate = 30,
                    .frameWidth = 1920,
                    .frameHeight = 1080};
    EXPECT_EQ(hostStatsText(video), "Video WebRTC · 30 fps · 2500 kbps · 1920×1080");
    // Numbers not yet measured show as a dash.
    HostStats early{.transport = QString::fromUtf8(kWebRtcVideoTransport), .frameWidth = 1280};
    EXPECT_EQ(hostStatsText(early), "Video WebRTC · — fps · — kbps · 1280×—");
    HostStats jpeg{.framesEncoded = 42, .jpegQuality = 70, .maxDimension = 1600,
                   .transport = QString::fromUtf8(kJpegVideoTransport)};
    EXPECT_EQ(hostStatsText(jpeg), "JPEG/DataChannel · 42 frame · qualità 70 · max 1600px");
}
