#include "app/services/session/host/desktop_video_sampler.h"

#include "app/services/session/host/desktop_video.h"

#include <algorithm>
#include <cmath>

namespace zembra {

namespace {

const Json* sampleReport(const std::vector<Json>& reports)
{
    for (const Json& report : reports) {
        const bool video = json::text(report, "kind") == QStringLiteral("video") ||
                           json::text(report, "mediaType") == QStringLiteral("video");
        if (json::text(report, "type") == QStringLiteral("outbound-rtp") && video &&
            json::number(report, "bytesSent") && json::number(report, "framesEncoded")) {
            return &report;
        }
    }
    return nullptr;
}

std::optional<int> optionalInt(const Json& report, std::string_view key)
{
    const Json* value = json::member(report, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return int(std::llround(value->get<double>()));
}

std::optional<QString> optionalText(const Json& report, std::string_view key)
{
    return json::member(report, key) ? std::optional<QString>(json::text(report, key)) : std::nullopt;
}

}  // namespace

DesktopVideoSample DesktopVideoSampler::read(const std::vector<Json>& reports, const DesktopVideoSampleContext& context)
{
    DesktopVideoSample sample;
    sample.codec = desktopVideoCodecFromStats(reports);
    _candidate.reset();
    const Json* report = sampleReport(reports);
    if (!report) {
        return sample;
    }
    sample.present = true;
    const Point point{
        .bytesSent = std::int64_t(*json::number(*report, "bytesSent")),
        .framesEncoded = std::int64_t(*json::number(*report, "framesEncoded")),
        // The layer's report timestamps count microseconds.
        .timestampMs = json::number(*report, "timestamp").value_or(0) / 1000.0,
        .totalEncodeTime = json::number(*report, "totalEncodeTime"),
    };
    sample.framesEncoded = int(std::min<std::int64_t>(point.framesEncoded, INT32_MAX));
    sample.frameWidth = optionalInt(*report, "frameWidth");
    sample.frameHeight = optionalInt(*report, "frameHeight");
    sample.encoderImplementation = optionalText(*report, "encoderImplementation");
    sample.qualityLimitationReason = optionalText(*report, "qualityLimitationReason");

    const double elapsed = _previous ? point.timestampMs - _previous->timestampMs : 0;
    const std::int64_t newFrames = _previous ? point.framesEncoded - _previous->framesEncoded : 0;
    if (_previous && elapsed > 0 && point.bytesSent >= _previous->bytesSent) {
        sample.bitrateKbps = int(std::lround(double(point.bytesSent - _previous->bytesSent) * 8 / elapsed));
    }
    if (_previous && elapsed > 0 && newFrames >= 0) {
        sample.frameRate = int(std::lround(double(newFrames) * 1000 / elapsed));
    }
    if (_previous && newFrames > 0 && _previous->totalEncodeTime && point.totalEncodeTime) {
        sample.encodeMsPerFrame = (*point.totalEncodeTime - *_previous->totalEncodeTime) * 1000 / double(newFrames);
    }

    const std::optional<double> qpSum = json::number(*report, "qpSum");
    std::optional<double> qpAverage;
    if (_previous && newFrames > 0 && qpSum && _previousQpSum && *qpSum >= *_previousQpSum) {
        qpAverage = (*qpSum - *_previousQpSum) / double(newFrames);
    }
    _previousQpSum = qpSum;

    if (_previous && elapsed >= kMinAdaptationElapsedMs) {
        const int allowedSide = context.loadReduced ? std::clamp(context.preset.maxDimension(), 0, 1280)
                                                    : context.preset.maxDimension();
        const double expectedWidth =
            context.monitor ? context.monitor->width / desktopVideoScaleFactor(context.monitor->width,
                                                                                context.monitor->height, allowedSide)
                            : 0;
        const std::optional<QString>& limitation = sample.qualityLimitationReason;
        const bool advancing = newFrames > 0;
        std::optional<QString> degradation;
        if (context.route == IceTransportRoute::turn) {
            degradation = relayVideoDegradation(sample.codec == QStringLiteral("video/h264") ? qpAverage : std::nullopt,
                                                sample.frameWidth, advancing, limitation, expectedWidth);
        } else if (limitation == QStringLiteral("cpu")) {
            degradation = QStringLiteral("Encoder video sotto carico CPU.");
        }
        const bool limited = limitation == QStringLiteral("cpu") || limitation == QStringLiteral("bandwidth");
        _degraded = degradation ? _degraded + 1 : 0;
        _stalled = !advancing && limited ? _stalled + 1 : 0;
        _healthy = degradation ? 0 : _healthy + 1;

        if (_degraded == kDegradedSamplesToReduce && !context.loadReduced) {
            sample.loadReduced = true;
        } else if (context.loadReduced && _healthy >= kHealthySamplesToLift) {
            sample.loadReduced = false;
        }
        if (_stalled >= kStalledSamplesToFallBack && context.route == IceTransportRoute::turn && context.relayRecovery) {
            sample.relayFallbackReason =
                QStringLiteral("Encoder fermo su TURN per almeno 15 campioni: %1.").arg(limitation.value_or(QString()));
        }
    }
    _candidate = point;
    return sample;
}

void DesktopVideoSampler::commit()
{
    if (_candidate) {
        _previous = std::exchange(_candidate, std::nullopt);
    }
}

void DesktopVideoSampler::reset()
{
    _previous.reset();
    _candidate.reset();
    _previousQpSum.reset();
    _degraded = 0;
    _healthy = 0;
    _stalled = 0;
}

}  // namespace zembra
