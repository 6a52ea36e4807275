#include "app/services/session/host/desktop_video.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>

namespace zembra {

namespace {

using std::chrono::milliseconds;

struct JpegProfileRow {
    int quality;
    int maxDimension;
    milliseconds interval;
    milliseconds turnInterval;
};

// A TURN relay carries less, so the sharper presets send fewer frames there.
constexpr JpegProfileRow kJpegProfiles[] = {
    {55, 1024, milliseconds(125), milliseconds(125)},
    {65, 1280, milliseconds(100), milliseconds(100)},
    {85, 3840, milliseconds(83), milliseconds(125)},
    {92, 3840, milliseconds(83), milliseconds(125)},
};
// A relay is flooded sooner than a direct path: a lower send-buffer ceiling keeps its latency down.
constexpr int kMaxBufferedAmount = 400000;
constexpr int kTurnMaxBufferedAmount = 260000;

// On a relay the encoder is capped by preset so that one session cannot saturate the TURN server.
constexpr int kTurnMaxBitrates[] = {3000000, 5000000, 8000000, 10000000};
constexpr int kTurnMinBitrateCeiling = 500000;
constexpr int kTurnFrameRateCeiling = 20;

const QString kH264Mime = QStringLiteral("video/h264");

bool isOutboundVideo(const Json& report)
{
    if (json::text(report, "type") != QStringLiteral("outbound-rtp")) {
        return false;
    }
    return json::text(report, "kind") == QStringLiteral("video") ||
           json::text(report, "mediaType") == QStringLiteral("video");
}

}  // namespace

ScreenStreamProfile jpegProfileForQuality(IceTransportRoute route, DesktopVideoQualityPreset preset)
{
    const JpegProfileRow& row = kJpegProfiles[preset.value()];
    const bool turn = route == IceTransportRoute::turn;
    return ScreenStreamProfile{
        .quality = row.quality,
        .maxDimension = row.maxDimension,
        .interval = turn ? row.turnInterval : row.interval,
        .maxBufferedAmount = turn ? kTurnMaxBufferedAmount : kMaxBufferedAmount,
    };
}

DesktopVideoBudget desktopVideoBudget(DesktopVideoQualityPreset preset, IceTransportRoute route)
{
    if (route != IceTransportRoute::turn) {
        return {preset.minBitrateBps(), preset.maxBitrateBps(), preset.fps()};
    }
    return {std::clamp(preset.minBitrateBps(), 0, kTurnMinBitrateCeiling), kTurnMaxBitrates[preset.value()],
            std::clamp(preset.fps(), 0, kTurnFrameRateCeiling)};
}

double desktopVideoScaleFactor(int width, int height, int longestAllowedSide)
{
    const int longer = std::max(width, height);
    if (width < 1 || height < 1 || longestAllowedSide < 1 || longestAllowedSide >= longer) {
        return 1.0;
    }
    return double(longer) / double(longestAllowedSide);
}

QString desktopVideoBitrateSdp(const QString& sdp, DesktopVideoQualityPreset preset, IceTransportRoute route)
{
    static const QRegularExpression sectionStart(QStringLiteral("(?=^m=)"), QRegularExpression::MultilineOption);
    static const QRegularExpression h264Map(QStringLiteral("^a=rtpmap:(\\d+) H264/"),
                                            QRegularExpression::MultilineOption |
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression fmtpLine(QStringLiteral("^a=fmtp:(\\d+) ([^\\r\\n]*)"),
                                             QRegularExpression::MultilineOption);
    static const QSet<QString> bitrateKeys{QStringLiteral("x-google-start-bitrate"),
                                           QStringLiteral("x-google-min-bitrate"),
                                           QStringLiteral("x-google-max-bitrate")};

    const DesktopVideoBudget budget = desktopVideoBudget(preset, route);
    const int startKbps = std::clamp(preset.minBitrateBps(), 0, budget.maxBitrateBps) / 1000;
    const int minKbps = budget.minBitrateBps / 1000;
    const int maxKbps = budget.maxBitrateBps / 1000;

    QStringList sections = sdp.split(sectionStart);
    for (QString& section : sections) {
        if (!section.startsWith(QStringLiteral("m=video "))) {
            continue;
        }
        QSet<QString> h264Types;
        for (auto it = h264Map.globalMatch(section); it.hasNext();) {
            h264Types.insert(it.next().captured(1));
        }
        if (h264Types.isEmpty()) {
            continue;
        }
        QString rewritten;
        qsizetype last = 0;
        for (auto it = fmtpLine.globalMatch(section); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (!h264Types.contains(match.captured(1))) {
                continue;
            }
            QStringList kept;
            for (const QString& parameter : match.captured(2).split(QLatin1Char(';'))) {
                const QString key = parameter.section(QLatin1Char('='), 0, 0).trimmed().toLower();
                if (!bitrateKeys.contains(key)) {
                    kept << parameter;
                }
            }
            kept << QStringLiteral("x-google-start-bitrate=%1").arg(startKbps)
                 << QStringLiteral("x-google-min-bitrate=%1").arg(minKbps)
                 << QStringLiteral("x-google-max-bitrate=%1").arg(maxKbps);
            rewritten += section.mid(last, match.capturedStart() - last);
            rewritten += QStringLiteral("a=fmtp:") + match.captured(1) + QLatin1Char(' ') + kept.join(QLatin1Char(';'));
            last = match.capturedEnd();
        }
        rewritten += section.mid(last);
        section = rewritten;
    }
    return sections.join(QString());
}

std::optional<QString> desktopVideoCodecFromStats(const std::vector<Json>& reports)
{
    const auto outbound = std::find_if(reports.begin(), reports.end(), isOutboundVideo);
    if (outbound == reports.end() || !json::member(*outbound, "codecId")) {
        return std::nullopt;
    }
    const QString codecId = json::text(*outbound, "codecId");
    for (const Json& report : reports) {
        if (json::text(report, "type") == QStringLiteral("codec") && json::text(report, "id") == codecId) {
            if (!json::member(report, "mimeType")) {
                return std::nullopt;
            }
            return json::text(report, "mimeType").toLower();
        }
    }
    return std::nullopt;
}

std::optional<QString> relayVideoDegradation(std::optional<double> qpAverage, std::optional<int> frameWidth,
                                             bool encoderAdvancing, const std::optional<QString>& limitation,
                                             double expectedWidth)
{
    // Below 90 % of the expected width the encoder has given up resolution for bandwidth.
    if (expectedWidth > 0 && frameWidth && *frameWidth > 0 && *frameWidth < 0.9 * expectedWidth) {
        return QStringLiteral("Risoluzione video ridotta su TURN (%1px).").arg(*frameWidth);
    }
    // An average QP above 38 is where H.264 text turns visibly blocky.
    if (qpAverage && *qpAverage > 38) {
        return QStringLiteral("Compressione H.264 eccessiva su TURN (QP %1).").arg(std::lround(*qpAverage));
    }
    const bool limited = limitation == QStringLiteral("bandwidth") || limitation == QStringLiteral("cpu");
    if (!encoderAdvancing && limited) {
        return QStringLiteral("Encoder fermo su TURN: %1.").arg(*limitation);
    }
    if (limitation == QStringLiteral("cpu")) {
        return QStringLiteral("Encoder H.264 sotto carico CPU.");
    }
    return std::nullopt;
}

bool shouldSendDesktopPreview(bool fallbackSupport, std::optional<DesktopVideoClock::time_point> lastPreview,
                              DesktopVideoClock::time_point now,
                              std::optional<DesktopVideoClock::time_point> previewDeadline, bool liveTrack,
                              bool viewerReady)
{
    if (!liveTrack) {
        return true;
    }
    if (viewerReady || !previewDeadline) {
        return false;
    }
    if (fallbackSupport && now >= *previewDeadline) {
        return true;
    }
    return now < *previewDeadline && (!lastPreview || now - *lastPreview >= milliseconds(700));
}

QList<RtcCodecCapability> prioritizeMacScreenCodecs(const QList<RtcCodecCapability>& capabilities)
{
    QList<RtcCodecCapability> vp8;
    QList<RtcCodecCapability> others;
    for (const RtcCodecCapability& capability : capabilities) {
        (capability.mimeType.compare(DesktopVideoCodec(DesktopVideoCodec::vp8).mimeType(), Qt::CaseInsensitive) == 0
             ? vp8
             : others)
            << capability;
    }
    return vp8 + others;
}

QList<RtcCodecCapability> prioritizeDesktopVideoCodec(const QList<RtcCodecCapability>& capabilities,
                                                      DesktopVideoCodec codec)
{
    QList<RtcCodecCapability> chosen;
    QList<RtcCodecCapability> retransmission;
    for (const RtcCodecCapability& capability : capabilities) {
        const QString mime = capability.mimeType.toLower();
        if (mime == codec.mimeType()) {
            chosen << capability;
        } else if (mime == QStringLiteral("video/rtx")) {
            retransmission << capability;
        }
    }
    return chosen + retransmission;
}

}  // namespace zembra
