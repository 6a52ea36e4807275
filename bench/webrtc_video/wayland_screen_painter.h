#pragma once

// Draws the scenes in a fullscreen window of the Wayland desktop (WAYLAND_DISPLAY), from a thread
// of its own that also answers the compositor (a client that stops answering gets a dialog over it).

#include "bench/webrtc_video/scene_painter.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zembra::bench {

class WaylandScreenPainter : public ScenePainter {
public:
    WaylandScreenPainter();
    ~WaylandScreenPainter() override;

    // False when there is no Wayland desktop or its window does not get `screen`'s size.
    bool open(QSize screen);

    void mark(QRect area, int mark) override;
    void fill(QRect area, QColor color) override;
    void startScrolling(int step, double frameRate) override;
    void stopScrolling() override;
    double scrollCpuSeconds() const override { return _scrollCpuUs / 1e6; }
    std::vector<Drawing> drawings() override;

private:
    struct Fill {
        QRect area;
        QColor color;
        int mark = -1;
    };
    struct Client;

    void run();
    // Paints the fills asked for and, while scrolling, the frames that are due.
    void paintDue();
    void queue(Fill fill);

    std::unique_ptr<Client> _client;
    QSize _screen;
    QImage _page;
    std::mutex _mutex;
    std::condition_variable _painted;
    std::deque<Fill> _fills;
    std::vector<Drawing> _drawings;
    std::atomic<bool> _running{false};
    std::atomic<int> _scrollStep{0};
    std::atomic<double> _scrollRate{0};
    std::atomic<qint64> _scrollCpuUs{0};
    int _wakeFd = -1;
    std::thread _thread;
};

}  // namespace zembra::bench
