#pragma once

// Draws the scenes on the root window of the benchmark's display over one connection of its own.

#include <QColor>
#include <QImage>
#include <QRect>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zembra::bench {

struct Drawing {
    int mark = -1;
    qint64 atUs = 0;
};

class ScreenPainter {
public:
    // False when the display or shared memory is missing.
    bool open(QSize screen);
    ScreenPainter();
    ~ScreenPainter();

    // Fills `area` with mark `mark` and notes when.
    void mark(QRect area, int mark);
    void fill(QRect area, QColor color);

    // The busy scene: a page of text and pictures scrolled by `step` pixels a frame at `frameRate`,
    // the whole picture new every frame, a mark in the corner that changes with every frame.
    void startScrolling(int step, double frameRate);
    void stopScrolling();
    // Drawing time of one frame, average over the scroll so far (part of this process's CPU).
    double scrollCpuSeconds() const { return _scrollCpuUs / 1e6; }

    std::vector<Drawing> drawings();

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
