/*
 * Draws patches and a scrolling page directly on the X root window. open() copies the page once
 * into memory shared with the X server, so a scroll frame costs two short copy requests instead of
 * sending pixels. Patches are drawn on the caller's thread, scroll frames on a thread that lives
 * from startScrolling() to stopScrolling(). Both paths note their marks in one list under a mutex,
 * which drawings() empties.
 */
#include "bench/webrtc_video/screen_painter.h"

#include "bench/webrtc_video/stage_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <rtc_base/time_utils.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace zembra::bench {

// Pointers stay null until open() fills them, which is how the destructor knows what there is to
// release.
struct ScreenPainter::X11 {
    Display* display = nullptr;
    Window root = 0;
    GC gc = nullptr;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
};

ScreenPainter::ScreenPainter() : _x(std::make_unique<X11>()) {}

bool ScreenPainter::open(QSize screen)
{
    _screen = screen;
    _x->display = XOpenDisplay(nullptr);
    if (!_x->display || !XShmQueryExtension(_x->display)) {
        return false;
    }
    _x->root = DefaultRootWindow(_x->display);
    _x->gc = XCreateGC(_x->display, _x->root, 0, nullptr);
    _page = renderScenePage(screen);
    const int number = DefaultScreen(_x->display);
    _x->image = XShmCreateImage(_x->display, DefaultVisual(_x->display, number), DefaultDepth(_x->display, number), ZPixmap, nullptr,
                             &_x->segment, unsigned(_page.width()), unsigned(_page.height()));
    // The page goes over in a single memcpy, so both sides need the same row length. A page 1920
    // wide has rows of 7680 bytes; a display with 16 bits a pixel would have 3840 and is refused
    // here.
    if (!_x->image || _x->image->bytes_per_line != _page.bytesPerLine()) {
        return false;
    }
    _x->segment.shmid = shmget(IPC_PRIVATE, size_t(_page.sizeInBytes()), IPC_CREAT | 0600);
    _x->segment.shmaddr = _x->image->data = static_cast<char*>(shmat(_x->segment.shmid, nullptr, 0));
    // The server just reads this segment; fullGrabMs() has the server write, so it makes a segment
    // of its own.
    _x->segment.readOnly = True;
    const bool attached = _x->segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(_x->display, &_x->segment);
    // The server must have handled the attach before the segment is marked for removal. Once
    // marked, the kernel frees it when the last user detaches, even if this process dies early.
    XSync(_x->display, False);
    shmctl(_x->segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
        return false;
    }
    std::memcpy(_x->image->data, _page.constBits(), size_t(_page.sizeInBytes()));
    return true;
}

ScreenPainter::~ScreenPainter()
{
    // The scroll thread uses the image, the context and the connection, so it has to end before
    // they go.
    stopScrolling();
    if (_x->image) {
        XShmDetach(_x->display, &_x->segment);
        // The pixels belong to the segment and not to the image, so the image lets go of them here
        // and shmdt() returns the memory.
        _x->image->data = nullptr;
        XDestroyImage(_x->image);
        shmdt(_x->segment.shmaddr);
    }
    if (_x->gc) {
        XFreeGC(_x->display, _x->gc);
    }
    if (_x->display) {
        XCloseDisplay(_x->display);
    }
}

void ScreenPainter::fill(QRect area, QColor color)
{
    // rgb() has alpha in its top byte; the mask leaves the plain pixel value, so 0xff143ca0
    // becomes 0x143ca0.
    XSetForeground(_x->display, _x->gc, color.rgb() & 0xffffff);
    XFillRectangle(_x->display, _x->root, _x->gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()));
    XSync(_x->display, False);
}

void ScreenPainter::mark(QRect area, int mark)
{
    drawMark(area, mark, rtc::TimeMicros());
    XSync(_x->display, False);
}

// Sends nothing by itself: the caller follows with XSync, which lets scroll() put page and mark
// out together. The drawing is noted before the request, so it is in the list by the time the mark
// can be seen.
void ScreenPainter::drawMark(QRect area, int mark, qint64 atUs)
{
    {
        std::lock_guard lock(_mutex);
        _drawings.push_back({.mark = mark, .atUs = atUs});
    }
    XSetForeground(_x->display, _x->gc, kMarks[mark].rgb() & 0xffffff);
    XFillRectangle(_x->display, _x->root, _x->gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()));
}

std::vector<Drawing> ScreenPainter::drawings()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_drawings, {});
}

void ScreenPainter::startScrolling(int step, double frameRate)
{
    // Set before the thread starts, or its loop could find the flag false and end at once.
    _scrolling = true;
    _thread = std::thread([this, step, frameRate] { scroll(step, frameRate); });
}

// Returns after the frame in progress and its sleep, so up to about one interval later. Does
// nothing harmful when no scroll runs, as in the destructor.
void ScreenPainter::stopScrolling()
{
    _scrolling = false;
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ScreenPainter::scroll(int step, double frameRate)
{
    const auto interval = std::chrono::microseconds(qint64(1'000'000 / frameRate));
    // The page is three screens high, so at 1080 rows the offset runs from 0 to 2159 and the last
    // row read is 3238.
    const int range = _page.height() - _screen.height();
    auto next = std::chrono::steady_clock::now();
    int offset = 0;
    int frame = 0;
    while (_scrolling) {
        const qint64 cpuBefore = threadCpuUs();
        // The mark goes up last, so a frame that shows it shows the whole new page; its time is taken
        // before the page, so the frame counts from its first change.
        const qint64 startUs = rtc::TimeMicros();
        // Two copies leave out the mark's corner, so the page does not paint over it. At 1920x1080
        // they are 1728x1080 from x 192, then 192x972 from y 108.
        XShmPutImage(_x->display, _x->root, _x->gc, _x->image, kBusyMark.width(), offset, kBusyMark.width(), 0,
                     unsigned(_screen.width() - kBusyMark.width()), unsigned(_screen.height()), False);
        XShmPutImage(_x->display, _x->root, _x->gc, _x->image, 0, offset + kBusyMark.height(), 0, kBusyMark.height(),
                     unsigned(kBusyMark.width()), unsigned(_screen.height() - kBusyMark.height()), False);
        drawMark(kBusyMark, frame % kMarks.size(), startUs);
        XSync(_x->display, False);
        _scrollCpuUs += threadCpuUs() - cpuBefore;
        offset = (offset + step) % range;
        ++frame;
        // Steps from the planned time and not from now, so small delays do not add up; at 60
        // frames a second the step is 16666 us.
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace zembra::bench

namespace zembra::bench {

double ScreenPainter::fullGrabMs() const
{
    Display* display = _x->display;
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &segment, unsigned(_screen.width()), unsigned(_screen.height()));
    segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    std::vector<double> times;
    for (int round = 0; round < 30; ++round) {
        const qint64 start = rtc::TimeMicros();
        XShmGetImage(display, _x->root, image, 0, 0, AllPlanes);
        times.push_back((rtc::TimeMicros() - start) / 1000.0);
    }
    XShmDetach(display, &segment);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    std::sort(times.begin(), times.end());
    // With 30 sorted times this is index 15, the upper of the two middle ones, so a few slow grabs
    // do not shift the result.
    return times[times.size() / 2];
}

}  // namespace zembra::bench
