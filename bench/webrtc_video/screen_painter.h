#pragma once

// Draws the scenes on the root window of the benchmark's display over one connection of its own.

#include "bench/webrtc_video/scene_painter.h"

#include <QImage>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zembra::bench {

class ScreenPainter : public ScenePainter {
public:
    // False when the display or shared memory is missing.
    bool open(QSize screen);
    ScreenPainter();
    ~ScreenPainter() override;

    void mark(QRect area, int mark) override;
    void fill(QRect area, QColor color) override;
    void startScrolling(int step, double frameRate) override;
    void stopScrolling() override;
    double scrollCpuSeconds() const override { return _scrollCpuUs / 1e6; }
    std::vector<Drawing> drawings() override;

    // The floor of an uncompressed path on this machine and load: one full-screen grab through
    // shared memory, median of a few, in ms.
    double fullGrabMs() const;

private:
    void drawMark(QRect area, int mark, qint64 atUs);
    void scroll(int step, double frameRate);

    struct X11;
    std::unique_ptr<X11> _x;
    QSize _screen;
    QImage _page;
    std::mutex _mutex;
    std::vector<Drawing> _drawings;
    std::atomic<bool> _scrolling{false};
    std::atomic<qint64> _scrollCpuUs{0};
    std::thread _thread;
};

}  // namespace zembra::bench
