#include "app/services/session/viewer/remote_control_viewer_watchdog.h"

namespace zembra {

TurnDecoderWatchdog::Action TurnDecoderWatchdog::observe(const std::vector<Json>& reports)
{
    const Json* inbound = nullptr;
    for (const auto& report : reports) {
        const bool video = json::text(report, "kind") == QLatin1String("video") ||
                           json::text(report, "mediaType") == QLatin1String("video");
        if (json::text(report, "type") == QLatin1String("inbound-rtp") && video && json::member(report, "framesDecoded")) {
            inbound = &report;
            break;
        }
    }
    if (!inbound) {
        return Action::none;
    }
    Sample sample;
    sample.framesDecoded = json::truncatedInteger(*inbound, "framesDecoded").value_or(0);
    sample.framesReceived = json::truncatedInteger(*inbound, "framesReceived").value_or(sample.framesDecoded);
    sample.freezeCount = json::truncatedInteger(*inbound, "freezeCount").value_or(0);
    const bool stalled = _sample && sample.framesDecoded == _sample->framesDecoded &&
                         (sample.framesReceived > _sample->framesReceived || sample.freezeCount > _sample->freezeCount);
    _stalledPolls = stalled ? _stalledPolls + 1 : 0;
    _sample = sample;
    if (_stalledPolls >= kStalledPollsForFallback) {
        return Action::requestFallback;
    }
    return _stalledPolls == kStalledPollsForAdaptation ? Action::requestAdaptation : Action::none;
}

void TurnDecoderWatchdog::reset()
{
    _sample.reset();
    _stalledPolls = 0;
}

}  // namespace zembra
