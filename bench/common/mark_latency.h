#pragma once

// The benchmarks' latency probe: a mark of a known colour is drawn on the screen and timed until the
// receiving side's decoded picture shows it.

#include "bench/common/bench_loop.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <algorithm>
#include <functional>

namespace zembra::bench {

// Far apart in colour so lossy coding never confuses two of them.
inline const QList<QColor> kMarks = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta};

struct MarkLatency {
    double p50 = -1;
    double p95 = -1;
    int samples = 0;
    // Decoded pictures per second and this process's CPU seconds per second, over 5 s after the marks.
    double fps = 0;
    double cpu = 0;
};

// Draws `count` marks with `drawMark` (an index into kMarks; the mark sits in the picture's top-left
// corner) and times each until `renderer` shows it.
inline MarkLatency measureMarkLatency(RtcVideoRenderer& renderer, const std::function<void(int mark)>& drawMark, int count)
{
    using namespace std::chrono_literals;
    QElapsedTimer clock;
    clock.start();
    int expected = -1;
    qint64 drawnAt = 0;
    QList<qint64> latencies;
    quint64 frames = 0;
    renderer.setCallbacks({.onFrame = [&](const QImage& frame) {
        ++frames;
        if (expected >= 0 &&
            test::webrtcColorNear(frame.pixelColor(frame.width() / 20, frame.height() / 20), kMarks[expected], 60)) {
            latencies << clock.elapsed() - drawnAt;
            expected = -1;
        }
    }});
    waitFor([&] { return renderer.framesRendered() > 30; }, 20s);
    for (int sample = 0; sample < count; ++sample) {
        const int mark = sample % int(kMarks.size());
        drawMark(mark);
        drawnAt = clock.elapsed();
        expected = mark;
        waitFor([&] { return expected < 0; }, 2s);
        expected = -1;
        sleepFor(100ms);
    }
    const quint64 framesBefore = frames;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    sleepFor(5s);
    MarkLatency result;
    result.fps = (frames - framesBefore) * 1000.0 / window.elapsed();
    result.cpu = (cpuSeconds() - cpuBefore) * 1000.0 / window.elapsed();
    renderer.setCallbacks({});
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.isEmpty()
                   ? -1.0
                   : double(latencies[std::min<qsizetype>(latencies.size() - 1, qsizetype(p * latencies.size()))]);
    };
    result.p50 = percentile(0.5);
    result.p95 = percentile(0.95);
    result.samples = int(latencies.size());
    return result;
}

}  // namespace zembra::bench
