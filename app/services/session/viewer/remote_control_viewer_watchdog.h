#pragma once

#include "platform/json/json_read.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zembra {

// Counts the route polls on a TURN relay in which video frames arrive but none is decoded: a relay
// that delivers packets the decoder cannot use (loss, reordering) looks exactly like this.
class TurnDecoderWatchdog {
public:
    // With polls every 2 s: about 6 s of frozen decoding asks the host to adapt, about 18 s to fall
    // back to JPEG frames.
    static constexpr int kStalledPollsForAdaptation = 3;
    static constexpr int kStalledPollsForFallback = 9;

    struct Sample {
        std::int64_t framesDecoded = 0;
        std::int64_t freezeCount = 0;
        std::int64_t framesReceived = 0;
    };
    enum class Action { none, requestAdaptation, requestFallback };

    // One poll's statistics reports; the first inbound video report with "framesDecoded" counts.
    Action observe(const std::vector<Json>& reports);
    void reset();

    int stalledPolls() const { return _stalledPolls; }
    const std::optional<Sample>& sample() const { return _sample; }

private:
    std::optional<Sample> _sample;
    int _stalledPolls = 0;
};

}  // namespace zembra
