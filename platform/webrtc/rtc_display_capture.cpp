#include "platform/webrtc/rtc_display_capture.h"

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_pipewire_capture.h"
#include "platform/webrtc/rtc_screen_capture_rules.h"
#include "platform/x11/x11_error_log.h"

#include <rtc_base/time_utils.h>

#include <QUuid>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace zembra {

namespace {

// Errors of capture (a vanished window, a resized root) are counted by the process's one X error
// handler; Xlib's default one would end the process.
struct DisplayHandle {
    DisplayHandle()
    {
        X11ErrorLog::install();
        display = XOpenDisplay(nullptr);
    }
    ~DisplayHandle()
    {
        if (display) {
            XCloseDisplay(display);
            X11ErrorLog::forget(display);
        }
    }
    DisplayHandle(const DisplayHandle&) = delete;
    DisplayHandle& operator=(const DisplayHandle&) = delete;

    Display* display = nullptr;
};

QList<RtcScreenSource> readScreens(Display* display)
{
    QList<RtcScreenSource> screens;
    const Window root = DefaultRootWindow(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    for (int index = 0; index < count; ++index) {
        char* name = XGetAtomName(display, monitors[index].name);
        screens << RtcScreenSource{.id = QString::number(index),
                                   .name = name ? QString::fromLocal8Bit(name) : QStringLiteral("Screen %1").arg(index + 1),
                                   .geometry = QRect(monitors[index].x, monitors[index].y, monitors[index].width,
                                                     monitors[index].height)};
        if (name) {
            XFree(name);
        }
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    if (screens.isEmpty()) {
        const int screen = DefaultScreen(display);
        screens << RtcScreenSource{.id = QStringLiteral("0"),
                                   .name = QStringLiteral("Screen 1"),
                                   .geometry = QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen))};
    }
    return screens;
}

// Reports closer together than this belong to one change (a client drawing a picture in several
// requests).
constexpr auto kOneChange = std::chrono::milliseconds(1);

// Reports changes of the root window (XDamage), so that a change can be grabbed without waiting
// for the next tick. Without the extension, available() is false and capture runs on ticks only.
class DamageWatch {
public:
    using Clock = std::chrono::steady_clock;

    DamageWatch(Display* display, Window root) : _display(display)
    {
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        // The server refuses the extension's requests until the client has said its version.
        if (XDamageQueryExtension(display, &eventBase, &errorBase) && XDamageQueryVersion(display, &major, &minor)) {
            _notify = eventBase + XDamageNotify;
            _damage = XDamageCreate(display, root, XDamageReportNonEmpty);
            _parts = XFixesCreateRegion(display, nullptr, 0);
            // A new watch reports the whole screen as changed once; that is no change to react to.
            XSync(display, False);
            rearm();
            drain();
            take();
            takeArea();
        }
    }

    ~DamageWatch()
    {
        if (_damage) {
            XFixesDestroyRegion(_display, _parts);
            XDamageDestroy(_display, _damage);
        }
    }

    bool available() const { return _damage != 0; }

    // Whether the screen changed since the last call. The area that changed adds up until `takeArea`.
    bool take()
    {
        drain();
        _changes = 0;
        return std::exchange(_changed, false);
    }

    // Separate changes since the last `take`, and when the first of them came.
    int changes() const { return _changes; }
    Clock::time_point firstChange() const { return _firstChange; }

    // Pixels changed since the last call (overlapping changes of separate reports counted twice).
    qint64 takeArea() { return std::exchange(_area, 0); }

    // Waits for a change until `deadline`; true when one came.
    bool waitUntil(Clock::time_point deadline, const std::atomic<bool>& running) { return follow(deadline, running, true); }

    // Notes the changes that come until `deadline` as they come, so that their number and times are known.
    void followUntil(Clock::time_point deadline, const std::atomic<bool>& running) { follow(deadline, running, false); }

private:
    // Wakes at least every 50 ms to see `running`.
    bool follow(Clock::time_point deadline, const std::atomic<bool>& running, bool untilChange)
    {
        while (running) {
            drain();
            if (untilChange && _changed) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const qint64 wait = std::min<qint64>(left.count(), 50'000);
            const timespec timeout{.tv_sec = 0, .tv_nsec = long(wait * 1000)};
            pollfd descriptor{.fd = ConnectionNumber(_display), .events = POLLIN, .revents = 0};
            ppoll(&descriptor, 1, &timeout, nullptr);
        }
        return false;
    }

    void drain()
    {
        bool reported = false;
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            reported = reported || event.type == _notify;
        }
        if (!reported) {
            return;
        }
        const auto now = Clock::now();
        if (now - _lastReport >= kOneChange) {
            _firstChange = _changes == 0 ? now : _firstChange;
            ++_changes;
        }
        _lastReport = now;
        _changed = true;
        rearm();
    }

    // Empties the damage at once, so that the next change is reported anew; the area it held adds up.
    void rearm()
    {
        XDamageSubtract(_display, _damage, None, _parts);
        int count = 0;
        XRectangle* rectangles = XFixesFetchRegion(_display, _parts, &count);
        for (int index = 0; index < count; ++index) {
            _area += qint64(rectangles[index].width) * rectangles[index].height;
        }
        if (rectangles) {
            XFree(rectangles);
        }
    }

    Display* _display;
    Damage _damage = 0;
    XserverRegion _parts = 0;
    int _notify = -1;
    bool _changed = false;
    int _changes = 0;
    Clock::time_point _firstChange;
    Clock::time_point _lastReport;
    qint64 _area = 0;
};

// Where the pointer is and which image it shows: a grab is due when either changes.
struct CursorState {
    int x = 0;
    int y = 0;
    unsigned long serial = 0;

    bool operator==(const CursorState&) const = default;
};


// When the stack's frame-rate filter (the source's adapter, at the capture's rate) takes the next
// frame: no sooner than its schedule, which moves on by one interval per frame it takes and restarts
// half an interval after a frame that comes far off it.
class AdmissionClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit AdmissionClock(std::chrono::microseconds interval) : _interval(interval) {}

    // The epoch until the first frame.
    Clock::time_point earliest() const { return _next; }

    void delivered(Clock::time_point at)
    {
        if (_scheduled && at - _next < 2 * _interval && _next - at < 2 * _interval) {
            if (at >= _next) {
                _next += _interval;
            }
            return;
        }
        _scheduled = true;
        _next = at + _interval / 2;
    }

private:
    std::chrono::microseconds _interval;
    bool _scheduled = false;
    Clock::time_point _next;
};

// Changes in a row that each came alone and waited for the stack to take them, after which one is
// passed over.
constexpr int kRephaseAfter = 2;

// Grabs a root-window rectangle through shared memory on its own thread: as soon as it (or the
// pointer) changes, at the frame rate while it keeps changing and for a moment after a large change,
// and only now and then while it stands still.
class XShmCapture : public RtcCaptureRunner {
public:
    XShmCapture(rtc::scoped_refptr<RtcPushVideoSource> source, QRect region, double frameRate, bool cursor)
        : _source(std::move(source)), _region(region), _cursor(cursor),
          _interval(std::chrono::microseconds(qint64(1'000'000 / frameRate)))
    {
        _thread = std::thread([this] { run(); });
    }

    ~XShmCapture() override { stop(); }

    void stop() override
    {
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
        _source->end();
    }

private:
    void run()
    {
        // Named so that its CPU shows apart from the stack's threads.
        pthread_setname_np(pthread_self(), "zembra-capture");
        DisplayHandle handle;
        Display* display = handle.display;
        if (!display) {
            return;
        }
        const int screen = DefaultScreen(display);
        const Window root = RootWindow(display, screen);
        XShmSegmentInfo segment{};
        XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                        nullptr, &segment, unsigned(_region.width()), unsigned(_region.height()));
        if (!image) {
            return;
        }
        segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
        segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        segment.readOnly = False;
        const bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &segment);
        // Once the server has attached it, mark the segment for removal: it goes away with the last
        // detach, also if we crash.
        XSync(display, False);
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (attached) {
            DamageWatch damage(display, root);
            AdmissionClock admission(_interval);
            int waitingChanges = 0;
            // A change seen by a look-ahead below still has to be grabbed.
            bool changeSeen = true;
            std::optional<CursorState> cursorShown;
            std::chrono::steady_clock::time_point deliveredAt;
            std::chrono::steady_clock::time_point refineUntil;
            const qint64 refineArea = qint64(_region.width()) * _region.height() / kRefineShareDivisor;
            while (_running) {
                changeSeen = damage.take() || changeSeen;
                const auto grabbedAt = std::chrono::steady_clock::now();
                if (damage.takeArea() >= refineArea) {
                    refineUntil = grabbedAt + kRefineFor;
                }
                XFixesCursorImage* cursor = _cursor ? XFixesGetCursorImage(display) : nullptr;
                const std::optional<CursorState> cursorNow =
                    cursor ? std::optional(CursorState{cursor->x, cursor->y, cursor->cursor_serial}) : std::nullopt;
                const bool due = !damage.available() || changeSeen || cursorNow != cursorShown || grabbedAt < refineUntil ||
                                 grabbedAt - deliveredAt >= kStillRepeat;
                if (!due) {
                    if (cursor) {
                        XFree(cursor);
                    }
                    damage.waitUntil(grabbedAt + _interval, _running);
                    continue;
                }
                changeSeen = false;
                auto stampedAt = grabbedAt;
                if (XShmGetImage(display, root, image, _region.x(), _region.y(), AllPlanes)) {
                    if (cursor) {
                        drawCursor(*cursor, image);
                    }
                    stampedAt = std::chrono::steady_clock::now();
                    _source->deliverArgb(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line,
                                         image->width, image->height, rtc::TimeMicros());
                    admission.delivered(stampedAt);
                    deliveredAt = stampedAt;
                    cursorShown = cursorNow;
                }
                if (cursor) {
                    XFree(cursor);
                }
                // A change is grabbed as soon as it comes, but no sooner than the stack takes the frame
                // (a frame it drops costs a whole interval) and never within a quarter interval. Every
                // frame it takes early moves its schedule on: a still screen is then grabbed a little
                // slower than the frame rate until the schedule leaves room for the next change again.
                // Under continuous change the schedule alone sets the rate.
                const bool roomForChange = admission.earliest() <= stampedAt;
                const auto latest = std::max(grabbedAt + (roomForChange ? _interval : _interval * 5 / 4),
                                             std::chrono::steady_clock::now());
                if (!damage.available()) {
                    pauseUntil(latest);
                    continue;
                }
                damage.followUntil(std::min(latest, std::max(grabbedAt + _interval / 4, admission.earliest())), _running);
                // A screen that changes at the frame rate itself (a 30 fps video, a page scrolled every
                // frame) locks into step with the schedule: every change then waits the same part of an
                // interval for it. A few such changes in a row, each alone in its interval, and one is
                // passed over for the next, so the grabs move to the moments of change. Changes that
                // come faster than the frame rate wait whatever the grabs' phase, and are not passed over;
                // nor is a wait too short to be worth a frame.
                const bool alone = damage.changes() == 1;
                const auto waitedFrom = damage.firstChange();
                const bool waiting = damage.take();
                changeSeen = changeSeen || waiting;
                const bool inStep =
                    waiting && alone && std::chrono::steady_clock::now() - waitedFrom >= _interval / 16;
                waitingChanges = inStep ? waitingChanges + 1 : 0;
                if (waiting && waitingChanges < kRephaseAfter) {
                    continue;
                }
                const bool passOver = inStep;
                waitingChanges = 0;
                damage.waitUntil(passOver ? latest + _interval : latest, _running);
            }
            XShmDetach(display, &segment);
        }
        image->data = nullptr;
        XDestroyImage(image);
        if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(segment.shmaddr);
        }
    }

    // Sleeps until `deadline`, waking every 50 ms to see whether the capture is stopping.
    void pauseUntil(std::chrono::steady_clock::time_point deadline) const
    {
        while (_running) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
    }

    void drawCursor(const XFixesCursorImage& cursor, XImage* image) const
    {
        // XFixes gives premultiplied ARGB in longs.
        blendPointer(cursor.pixels, cursor.width, cursor.height, reinterpret_cast<uint32_t*>(image->data), image->width,
                     image->height, std::size_t(image->bytes_per_line) / 4, cursor.x - cursor.xhot - _region.x(),
                     cursor.y - cursor.yhot - _region.y());
    }

    rtc::scoped_refptr<RtcPushVideoSource> _source;
    QRect _region;
    bool _cursor;
    std::chrono::microseconds _interval;
    std::atomic<bool> _running{true};
    std::thread _thread;
};

}  // namespace

QList<RtcScreenSource> RtcDisplayCapture::screens()
{
    if (rtcScreenCastSelected()) {
        return rtcScreenCastScreens();
    }
    DisplayHandle handle;
    if (!handle.display) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no X display to capture"));
    }
    return readScreens(handle.display);
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> RtcDisplayCapture::capture(RtcDisplayCaptureOptions options)
{
    if (rtcScreenCastSelected()) {
        co_return co_await rtcScreenCastCapture(std::move(options));
    }
    DisplayHandle handle;
    if (!handle.display) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no X display to capture"));
    }
    if (!XShmQueryExtension(handle.display)) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("the X display has no shared memory extension"));
    }
    if (options.frameRate <= 0) {
        throw StateError(QStringLiteral("capture frame rate must be positive"));
    }
    const int screen = DefaultScreen(handle.display);
    QRect area(0, 0, DisplayWidth(handle.display, screen), DisplayHeight(handle.display, screen));
    if (!options.screenId.isEmpty()) {
        const auto screens = readScreens(handle.display);
        const auto match = std::find_if(screens.begin(), screens.end(),
                                        [&](const RtcScreenSource& source) { return source.id == options.screenId; });
        if (match == screens.end()) {
            throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no screen with id ") + options.screenId);
        }
        area = match->geometry;
    }
    area = captureArea(area, options.crop);
    auto source = rtc::make_ref_counted<RtcPushVideoSource>(true);
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    auto track = rtcWrapTrack(rtcNativeFactory().CreateVideoTrack(id, source.get()));
    track->impl().capture = std::make_shared<XShmCapture>(source, area, options.frameRate, options.cursor);
    co_return std::make_shared<RtcMediaStream>(QString::fromStdString(id), QList{track});
}

}  // namespace zembra
