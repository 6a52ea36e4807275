#pragma once

// One statistics sample of the screen track: the rates over the last sample, and whether the
// encoder is degraded, stalled or healthy, counted over consecutive samples.

#include "app/services/link/zembra_link_types.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "platform/json/json_read.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zembra {

// What the host knows when it reads a sample.
struct DesktopVideoSampleContext {
    IceTransportRoute route = IceTransportRoute::checking;
    // The viewer accepts load reduction and JPEG on TURN ("relayRecovery").
    bool relayRecovery = false;
    bool loadReduced = false;
    DesktopVideoQualityPreset preset = DesktopVideoQualityPreset::balanced;
    // The captured monitor; none on the macOS path, which skips the expected-width test.
    std::optional<ScreenMonitor> monitor;
};

struct DesktopVideoSample {
    std::optional<QString> codec;
    // False when no outbound video report holds "bytesSent" and "framesEncoded": nothing to report.
    bool present = false;
    int framesEncoded = 0;
    std::optional<int> bitrateKbps;
    std::optional<int> frameRate;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    std::optional<QString> encoderImplementation;
    std::optional<QString> qualityLimitationReason;
    // Milliseconds the encoder spent per frame over the last sample.
    std::optional<double> encodeMsPerFrame;
    // The encoder load to set: true to reduce it, false to lift the reduction, none to leave it.
    std::optional<bool> loadReduced;
    // Set when the relay should fall back to JPEG: "Encoder fermo su TURN per almeno 15 campioni: …".
    std::optional<QString> relayFallbackReason;
};

class DesktopVideoSampler {
public:
    // Load is reduced on the third degraded sample in a row, lifted after 20 healthy ones, and a
    // relay falls back to JPEG after 15 stalled ones: long enough to ride out a passing hiccup.
    static constexpr int kDegradedSamplesToReduce = 3;
    static constexpr int kHealthySamplesToLift = 20;
    static constexpr int kStalledSamplesToFallBack = 15;
    // Samples closer together than this give rates but too little evidence to adapt on.
    static constexpr double kMinAdaptationElapsedMs = 500;

    // Reads one pass's reports (the layer's maps, timestamps in microseconds). The sample becomes the
    // previous one with commit(), so a pass that ends early keeps the earlier one.
    DesktopVideoSample read(const std::vector<Json>& reports, const DesktopVideoSampleContext& context);
    void commit();
    // Forgets the previous sample and qpSum and zeroes the counters.
    void reset();
    // A load change was applied: healthy samples count again from 0.
    void clearHealthy() { _healthy = 0; }

    int degradedSamples() const { return _degraded; }
    int healthySamples() const { return _healthy; }
    int stalledSamples() const { return _stalled; }

private:
    struct Point {
        std::int64_t bytesSent = 0;
        std::int64_t framesEncoded = 0;
        double timestampMs = 0;
        std::optional<double> totalEncodeTime;
    };

    std::optional<Point> _previous;
    std::optional<Point> _candidate;
    std::optional<double> _previousQpSum;
    int _degraded = 0;
    int _healthy = 0;
    int _stalled = 0;
};

}  // namespace zembra
