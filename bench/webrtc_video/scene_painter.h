#pragma once

// What the scenes are drawn on: the X display's root window or a Wayland desktop's window.

#include <QColor>
#include <QImage>
#include <QRect>
#include <vector>

namespace zembra::bench {

struct Drawing {
    int mark = -1;
    qint64 atUs = 0;
};

// The busy scene's corner, where its mark changes with every frame.
constexpr QRect kBusyMark(0, 0, 192, 108);

class ScenePainter {
public:
    virtual ~ScenePainter() = default;

    // Fills `area` with mark `mark` and notes when.
    virtual void mark(QRect area, int mark) = 0;
    virtual void fill(QRect area, QColor color) = 0;

    // The busy scene: a page of text and pictures scrolled by `step` pixels a frame at `frameRate`,
    // the whole picture new every frame, a mark in the corner that changes with every frame.
    virtual void startScrolling(int step, double frameRate) = 0;
    virtual void stopScrolling() = 0;
    // Drawing time of the scroll so far (part of this process's CPU).
    virtual double scrollCpuSeconds() const = 0;

    virtual std::vector<Drawing> drawings() = 0;
};

// The busy scene's page: three screens of text and pictures, like a browser or document.
QImage renderScenePage(QSize screen);
// This thread's CPU time.
qint64 threadCpuUs();

}  // namespace zembra::bench
