#pragma once

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zembra::bench {

// One session's way from the technician's claim to the picture, on CLOCK_MONOTONIC (µs): the
// claim in the backend's log, the receiver's first session line, the console's first frame.
struct ClaimTiming {
    qint64 claimUs = 0;
    std::optional<qint64> assignedUs;
    qint64 firstFrameUs = 0;
};

// The claims of several sessions in one run, printed as the median and the longest of each leg.
class ClaimTimings {
public:
    static constexpr int sessions = 5;

    // A technician claims at any moment of a waiting receiver's heartbeat cycle (a pause of 15 s
    // after each answer, then a held heartbeat): the sessions' claims come at moments spread
    // over it, from when the receiver is back online.
    static std::chrono::seconds delayBefore(int session) { return std::chrono::seconds(5 * (session % sessions)); }

    void add(const ClaimTiming& timing) { _timings.push_back(timing); }

    void print() const
    {
        printLeg("e2e_claim_to_first_frame", [](const ClaimTiming& t) { return std::optional(t.firstFrameUs - t.claimUs); });
        printLeg("e2e_assignment_to_first_frame", [](const ClaimTiming& t) {
            return t.assignedUs ? std::optional(t.firstFrameUs - *t.assignedUs) : std::nullopt;
        });
        printLeg("e2e_claim_to_assignment", [](const ClaimTiming& t) {
            return t.assignedUs ? std::optional(*t.assignedUs - t.claimUs) : std::nullopt;
        });
    }

private:
    template <typename Leg>
    void printLeg(const char* name, Leg leg) const
    {
        std::vector<double> values;
        for (const ClaimTiming& timing : _timings) {
            if (const std::optional<qint64> us = leg(timing)) {
                values.push_back(double(*us) / 1000.0);
            }
        }
        std::fprintf(stderr, "%s per session:", name);
        for (const double value : values) {
            std::fprintf(stderr, " %.0f", value);
        }
        std::fprintf(stderr, " ms\n");
        std::sort(values.begin(), values.end());
        const double p50 = values.empty() ? -1.0 : values[values.size() / 2];
        const double max = values.empty() ? -1.0 : values.back();
        std::printf("%s_p50: %.0f ms (of %zu sessions)\n", name, p50, values.size());
        std::printf("%s_max: %.0f ms\n", name, max);
        std::fflush(stdout);
    }

    std::vector<ClaimTiming> _timings;
};

}  // namespace zembra::bench
