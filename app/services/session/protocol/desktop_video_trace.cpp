#include "app/services/session/protocol/desktop_video_trace.h"

#include <QtGlobal>

namespace zembra {

namespace {

const Json* reportOf(const std::vector<Json>& reports, const QString& type, const QString& id = {})
{
    for (const Json& report : reports) {
        if (json::text(report, "type") == type && (id.isEmpty() || json::text(report, "id") == id)) {
            return &report;
        }
    }
    return nullptr;
}

const Json* videoRtp(const std::vector<Json>& reports, const QString& type, std::string_view counter)
{
    for (const Json& report : reports) {
        const bool video = json::text(report, "kind") == QStringLiteral("video") ||
                           json::text(report, "mediaType") == QStringLiteral("video");
        if (json::text(report, "type") == type && video && json::member(report, counter)) {
            return &report;
        }
    }
    return nullptr;
}

double numberOr(const Json* report, std::string_view key)
{
    if (!report) {
        return 0;
    }
    const Json* value = json::member(*report, key);
    return value && value->is_number() ? value->get<double>() : 0;
}

QString megabits(double bps)
{
    return QString::number(bps / 1e6, 'f', 2);
}

// Milliseconds per item of a total counted in seconds, between two samples.
QString millisecondsPer(double seconds, double items)
{
    return QString::number(items > 0 ? seconds * 1000 / items : 0, 'f', 1);
}

}  // namespace

bool DesktopVideoReceiverTrace::enabled()
{
    static const bool on = qEnvironmentVariableIntValue("ZEMBRA_VIDEO_RECEIVER_TRACE") > 0;
    return on;
}

std::optional<QString> DesktopVideoReceiverTrace::line(const std::vector<Json>& reports)
{
    const Json* inbound = videoRtp(reports, QStringLiteral("inbound-rtp"), "framesDecoded");
    if (!inbound) {
        return std::nullopt;
    }
    const Point point{
        .timestampMs = numberOr(inbound, "timestamp") / 1000.0,
        .framesReceived = numberOr(inbound, "framesReceived"),
        .framesDecoded = numberOr(inbound, "framesDecoded"),
        .framesDropped = numberOr(inbound, "framesDropped"),
        .assembledFrames = numberOr(inbound, "framesAssembledFromMultiplePackets"),
        .assemblySeconds = numberOr(inbound, "totalAssemblyTime"),
        .jitterBufferSeconds = numberOr(inbound, "jitterBufferDelay"),
        .jitterBufferFrames = numberOr(inbound, "jitterBufferEmittedCount"),
        .decodeSeconds = numberOr(inbound, "totalDecodeTime"),
        .processingSeconds = numberOr(inbound, "totalProcessingDelay"),
    };
    const std::optional<Point> previous = std::exchange(_previous, point);
    const double seconds = previous ? (point.timestampMs - previous->timestampMs) / 1000.0 : 0;
    if (!previous || seconds <= 0) {
        return std::nullopt;
    }
    auto change = [&](double Point::*field) { return point.*field - (*previous).*field; };
    const double decoded = change(&Point::framesDecoded);
    return QStringLiteral("received=%1 decoded=%2 dropped=%3 fps, per frame: assembly=%4 jitter buffer=%5 decode=%6 "
                          "receipt to decoded=%7 ms")
        .arg(QString::number(change(&Point::framesReceived) / seconds, 'f', 1), QString::number(decoded / seconds, 'f', 1),
             QString::number(change(&Point::framesDropped) / seconds, 'f', 1),
             millisecondsPer(change(&Point::assemblySeconds), change(&Point::assembledFrames)),
             millisecondsPer(change(&Point::jitterBufferSeconds), change(&Point::jitterBufferFrames)),
             millisecondsPer(change(&Point::decodeSeconds), decoded), millisecondsPer(change(&Point::processingSeconds), decoded));
}

bool DesktopVideoSenderTrace::enabled()
{
    static const bool on = qEnvironmentVariableIntValue("ZEMBRA_VIDEO_SENDER_TRACE") > 0;
    return on;
}

std::optional<QString> DesktopVideoSenderTrace::line(const std::vector<Json>& reports, RtcEncoderCounts encoder)
{
    const Json* outbound = videoRtp(reports, QStringLiteral("outbound-rtp"), "framesEncoded");
    if (!outbound) {
        return std::nullopt;
    }
    const Json* source = reportOf(reports, QStringLiteral("media-source"), json::text(*outbound, "mediaSourceId"));
    const Json* transport = reportOf(reports, QStringLiteral("transport"), json::text(*outbound, "transportId"));
    const Json* pair = transport ? reportOf(reports, QStringLiteral("candidate-pair"),
                                            json::text(*transport, "selectedCandidatePairId"))
                                 : nullptr;
    Point point{
        .timestampMs = numberOr(outbound, "timestamp") / 1000.0,
        .bytesSent = numberOr(outbound, "bytesSent"),
        .sourceFrames = numberOr(source, "frames"),
        .encoderIn = double(encoder.framesIn),
        .encoderOut = double(encoder.framesOut),
        .framesEncoded = numberOr(outbound, "framesEncoded"),
        .framesSent = numberOr(outbound, "framesSent"),
        .hugeFramesSent = numberOr(outbound, "hugeFramesSent"),
        .totalEncodeTime = numberOr(outbound, "totalEncodeTime"),
        .qpSum = numberOr(outbound, "qpSum"),
        .limitedSeconds = {},
    };
    if (const Json* durations = json::member(*outbound, "qualityLimitationDurations"); durations && durations->is_object()) {
        for (const auto& [reason, seconds] : durations->items()) {
            if (seconds.is_number()) {
                point.limitedSeconds[reason] = seconds.get<double>();
            }
        }
    }
    if (!_startMs) {
        _startMs = point.timestampMs;
    }
    const std::optional<Point> previous = std::exchange(_previous, point);
    const double seconds = previous ? (point.timestampMs - previous->timestampMs) / 1000.0 : 0;
    if (!previous || seconds <= 0) {
        return std::nullopt;
    }
    auto perSecond = [&](double Point::*field) { return (point.*field - (*previous).*field) / seconds; };
    const double encoded = point.framesEncoded - previous->framesEncoded;
    QStringList limited;
    for (const auto& [reason, total] : point.limitedSeconds) {
        const auto before = previous->limitedSeconds.find(reason);
        const double share = (total - (before == previous->limitedSeconds.end() ? 0 : before->second)) / seconds;
        if (reason != "none" && share > 0) {
            limited << QStringLiteral("%1 %2").arg(QString::fromStdString(reason), QString::number(share, 'f', 2));
        }
    }
    const double sourceRate = perSecond(&Point::sourceFrames);
    const double inRate = perSecond(&Point::encoderIn);
    const double outRate = perSecond(&Point::encoderOut);
    return QStringLiteral("t=%1 s target=%2 available=%3 sent=%4 Mbit/s source=%5 encoded=%6 sent=%7 fps "
                          "dropped before the encoder=%8 by the encoder=%9 fps")
               .arg(QString::number((point.timestampMs - *_startMs) / 1000.0, 'f', 1),
                    megabits(numberOr(outbound, "targetBitrate")), megabits(numberOr(pair, "availableOutgoingBitrate")),
                    megabits(perSecond(&Point::bytesSent) * 8), QString::number(sourceRate, 'f', 1),
                    QString::number(perSecond(&Point::framesEncoded), 'f', 1),
                    QString::number(perSecond(&Point::framesSent), 'f', 1),
                    QString::number(std::max(0.0, sourceRate - inRate), 'f', 1),
                    QString::number(std::max(0.0, inRate - outRate), 'f', 1)) +
           QStringLiteral(" limit=%1 (%2) encode=%3 ms qp=%4 huge=%5 %6x%7")
               .arg(json::text(*outbound, "qualityLimitationReason", QStringLiteral("?")),
                    limited.isEmpty() ? QStringLiteral("none") : limited.join(QStringLiteral(", ")),
                    millisecondsPer(point.totalEncodeTime - previous->totalEncodeTime, encoded),
                    QString::number(encoded > 0 ? (point.qpSum - previous->qpSum) / encoded : 0, 'f', 0),
                    QString::number(point.hugeFramesSent - previous->hugeFramesSent, 'f', 0),
                    QString::number(numberOr(outbound, "frameWidth"), 'f', 0),
                    QString::number(numberOr(outbound, "frameHeight"), 'f', 0));
}

}  // namespace zembra
