/*
 * Shows the scenes in a fullscreen Wayland window. open() sets up the connection, window and
 * buffers, shows a black frame and then starts a thread that does the talking to the compositor
 * from there on. Callers leave fills in a queue, or a scroll step and rate, and wake that thread
 * through an eventfd. Each pass of run() handles compositor events, paints the queued fills into
 * one canvas and, when a scroll frame is due, paints page and mark; present() copies the canvas
 * into a free buffer and commits it. The destructor joins the thread before the connection is
 * closed.
 */
#include "bench/webrtc_video/wayland_screen_painter.h"

#include "bench/common/mark_latency.h"

#include <rtc_base/time_utils.h>
#include <xdg-shell-client-protocol.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

namespace zembra::bench {

namespace {

// Three buffers, so that a new frame rarely waits for the compositor to hand one back.
constexpr int kBuffers = 3;

}  // namespace

// Used by open() until the thread starts and by that thread afterwards, so its fields need no
// lock. The listeners run inside the dispatch and roundtrip calls, on whichever thread makes them.
struct WaylandScreenPainter::Client {
    struct Buffer {
        wl_buffer* buffer = nullptr;
        uint8_t* data = nullptr;
        // Set when present() hands the buffer over and cleared by the compositor's release event;
        // until then its pixels must not be touched.
        bool busy = false;
    };

    // Also runs after a connect() that stopped halfway, hence the null checks. The order matters:
    // the protocol wants the toplevel gone before its xdg surface, and that before the wl_surface.
    ~Client()
    {
        for (Buffer& buffer : buffers) {
            if (buffer.buffer) {
                wl_buffer_destroy(buffer.buffer);
            }
        }
        if (map) {
            munmap(map, mapSize);
        }
        if (toplevel) {
            xdg_toplevel_destroy(toplevel);
        }
        if (xdgSurface) {
            xdg_surface_destroy(xdgSurface);
        }
        if (surface) {
            wl_surface_destroy(surface);
        }
        if (display) {
            wl_display_disconnect(display);
        }
    }

    bool connect()
    {
        display = wl_display_connect(nullptr);
        if (!display) {
            return false;
        }
        // Listeners are static because the library keeps the pointer it is given. The lambdas
        // capture nothing and reach the client through the data argument.
        static const wl_registry_listener registryListener{
            .global =
                [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                    auto* self = static_cast<Client*>(data);
                    if (!std::strcmp(interface, wl_compositor_interface.name)) {
                        // Version 4 is the first with wl_surface_damage_buffer, which present()
                        // uses.
                        self->compositor =
                            static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
                    } else if (!std::strcmp(interface, wl_shm_interface.name)) {
                        self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
                    } else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
                        self->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
                    }
                },
            .global_remove = [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(wl_display_get_registry(display), &registryListener, this);
        // The globals are announced during this roundtrip, so a pointer still null afterwards
        // means the compositor does not offer that interface.
        wl_display_roundtrip(display);
        if (!compositor || !shm || !wmBase) {
            return false;
        }
        // A compositor may take a window that leaves pings unanswered for hung.
        static const xdg_wm_base_listener wmListener{
            .ping = [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); },
        };
        xdg_wm_base_add_listener(wmBase, &wmListener, this);
        surface = wl_compositor_create_surface(compositor);
        xdgSurface = xdg_wm_base_get_xdg_surface(wmBase, surface);
        static const xdg_surface_listener surfaceListener{
            .configure =
                [](void* data, xdg_surface* xdgSurface, uint32_t serial) {
                    // The configure has to be acknowledged before a buffer is committed for it.
                    xdg_surface_ack_configure(xdgSurface, serial);
                    static_cast<Client*>(data)->configured = true;
                },
        };
        xdg_surface_add_listener(xdgSurface, &surfaceListener, this);
        toplevel = xdg_surface_get_toplevel(xdgSurface);
        static const xdg_toplevel_listener toplevelListener{
            .configure =
                [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
                    // Zero means the compositor leaves the size to the client; it is ignored, so
                    // size stays empty and connect() goes on waiting for a real one.
                    if (width > 0 && height > 0) {
                        static_cast<Client*>(data)->size = QSize(width, height);
                    }
                },
            .close = [](void*, xdg_toplevel*) {},
        };
        xdg_toplevel_add_listener(toplevel, &toplevelListener, this);
        xdg_toplevel_set_title(toplevel, "webrtc_video_bench");
        xdg_toplevel_set_fullscreen(toplevel, nullptr);
        // This commit carries no buffer: it asks for the first configure, before which attaching
        // one is a protocol error.
        wl_surface_commit(surface);
        // The fullscreen size may come in a later configure than the first, so several roundtrips
        // are allowed, with a limit so that a silent compositor leads to false and not to an
        // endless wait.
        for (int round = 0; round < 50 && (!configured || size.isEmpty()); ++round) {
            if (wl_display_roundtrip(display) < 0) {
                return false;
            }
        }
        return configured && !size.isEmpty();
    }

    // Puts all the buffers side by side in one anonymous shared file. At 1920x1080 a frame is
    // 8294400 bytes, so the file has 24883200 and the third buffer starts at 16588800.
    bool makeBuffers()
    {
        const size_t frame = size_t(size.width()) * size_t(size.height()) * 4;
        mapSize = frame * kBuffers;
        const int fd = memfd_create("webrtc_video_bench", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(mapSize)) < 0) {
            return false;
        }
        void* mapped = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            close(fd);
            return false;
        }
        map = static_cast<uint8_t*>(mapped);
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(mapSize));
        static const wl_buffer_listener bufferListener{
            .release = [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
        };
        for (int index = 0; index < kBuffers; ++index) {
            Buffer& buffer = buffers[index];
            buffer.buffer = wl_shm_pool_create_buffer(pool, int32_t(frame * size_t(index)), size.width(), size.height(),
                                                      size.width() * 4, WL_SHM_FORMAT_XRGB8888);
            buffer.data = map + frame * size_t(index);
            // The listener gets the address of the array element, so the buffers must stay where
            // they are while events can arrive.
            wl_buffer_add_listener(buffer.buffer, &bufferListener, &buffer);
        }
        // The buffers keep the pool's memory alive on the compositor's side and the mapping keeps
        // it here, so neither pool nor descriptor is needed any longer.
        wl_shm_pool_destroy(pool);
        close(fd);
        return true;
    }

    // Shows `canvas`, of which `damage` changed since the last frame.
    void present(const QImage& canvas, QRect damage)
    {
        Buffer* free = nullptr;
        while (!free) {
            for (Buffer& buffer : buffers) {
                if (!buffer.busy) {
                    free = &buffer;
                    break;
                }
            }
            // With all buffers busy this blocks until events arrive, among them the release that
            // frees one. If the connection fails the frame is dropped.
            if (!free && wl_display_dispatch(display) < 0) {
                return;
            }
        }
        // The whole canvas is copied even for small damage, because the free buffer may hold a
        // picture several frames old. The damage just tells the compositor what to redraw.
        std::memcpy(free->data, canvas.constBits(), size_t(canvas.sizeInBytes()));
        free->busy = true;
        wl_surface_attach(surface, free->buffer, 0, 0);
        wl_surface_damage_buffer(surface, damage.x(), damage.y(), damage.width(), damage.height());
        wl_surface_commit(surface);
        wl_display_flush(display);
    }

    // Handles what the compositor sent, waiting at most `timeoutMs` for it, or for `wakeFd`.
    void pump(int wakeFd, int timeoutMs)
    {
        // Preparing to read fails while events are still queued, so those are dispatched first.
        // Once it succeeds, it must be followed by a read or a cancel, as both branches below do.
        while (wl_display_prepare_read(display) != 0) {
            wl_display_dispatch_pending(display);
        }
        // Requests have to leave before the poll, or it could wait for answers to something not
        // yet sent.
        wl_display_flush(display);
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
            wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
        wl_display_dispatch_pending(display);
        if (fds[1].revents & POLLIN) {
            // Reading sets the eventfd back to zero, so several wake-ups collapse into one; left
            // unread, it would make each later poll return at once.
            uint64_t count = 0;
            [[maybe_unused]] const auto got = read(wakeFd, &count, sizeof count);
        }
    }

    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    bool configured = false;
    QSize size;
    uint8_t* map = nullptr;
    size_t mapSize = 0;
    Buffer buffers[kBuffers];
    // Holds the current picture across frames, so a fill adds to what earlier ones drew.
    QImage canvas;
};

WaylandScreenPainter::WaylandScreenPainter() : _client(std::make_unique<Client>()) {}

WaylandScreenPainter::~WaylandScreenPainter()
{
    if (_thread.joinable()) {
        // Cleared before the wake-up, so the thread finds it false when it returns from the poll.
        _running = false;
        const uint64_t one = 1;
        [[maybe_unused]] const auto put = write(_wakeFd, &one, sizeof one);
        _thread.join();
    }
    if (_wakeFd >= 0) {
        close(_wakeFd);
    }
}

bool WaylandScreenPainter::open(QSize screen)
{
    _screen = screen;
    // Buffers, canvas and page rows are copied as whole blocks, so a window of another size than
    // asked for cannot be used.
    if (!_client->connect() || _client->size != screen || !_client->makeBuffers()) {
        return false;
    }
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _page = renderScenePage(screen);
    _client->canvas = QImage(screen, QImage::Format_RGB32);
    _client->canvas.fill(Qt::black);
    // Presented before the thread exists, so the connection is still used by one thread at a time.
    _client->present(_client->canvas, QRect(QPoint(0, 0), screen));
    _running = true;
    _thread = std::thread([this] { run(); });
    return true;
}

void WaylandScreenPainter::mark(QRect area, int mark)
{
    queue({.area = area, .color = kMarks[mark], .mark = mark});
}

void WaylandScreenPainter::fill(QRect area, QColor color)
{
    queue({.area = area, .color = color});
}

// Returns once the fill is on its way to the compositor, as the X painter syncs with the server.
void WaylandScreenPainter::queue(Fill fill)
{
    std::unique_lock lock(_mutex);
    if (fill.mark >= 0) {
        // The time is that of the request, before any painting, so the thread's delay counts
        // towards the measured latency.
        _drawings.push_back({.mark = fill.mark, .atUs = rtc::TimeMicros()});
    }
    _fills.push_back(fill);
    const uint64_t one = 1;
    [[maybe_unused]] const auto put = write(_wakeFd, &one, sizeof one);
    // Waiting releases the mutex, which lets run() take the fills. The limit lets the caller go on
    // after two seconds if the thread is stuck in present().
    _painted.wait_for(lock, std::chrono::seconds(2), [&] { return _fills.empty(); });
}

void WaylandScreenPainter::startScrolling(int step, double frameRate)
{
    // The rate goes in before the step, because a step above zero is what makes run() start
    // scrolling and divide by the rate.
    _scrollRate = frameRate;
    _scrollStep = step;
    const uint64_t one = 1;
    [[maybe_unused]] const auto put = write(_wakeFd, &one, sizeof one);
}

// Does not wait: the thread sees the zero on its next pass, and keeps running to serve fills.
void WaylandScreenPainter::stopScrolling()
{
    _scrollStep = 0;
}

std::vector<Drawing> WaylandScreenPainter::drawings()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_drawings, {});
}

void WaylandScreenPainter::run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextFrame = Clock::now();
    int offset = 0;
    int frame = 0;
    bool scrolling = false;
    while (_running) {
        // Read once, so that one pass works with a single value even if the caller changes it
        // meanwhile.
        const int step = _scrollStep;
        if (step > 0 && !scrolling) {
            // Without this a scroll started after a pause would begin with an old due time.
            nextFrame = Clock::now();
        }
        scrolling = step > 0;
        // Cut to whole milliseconds, so 16.6 ms waits 16 and the loop comes round again with
        // shorter waits until the frame is due. An overdue frame gives a negative value, raised to
        // 0 below.
        const auto wait = scrolling ? std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - Clock::now()).count()
                                    : 50;
        _client->pump(_wakeFd, int(std::max<qint64>(0, wait)));

        std::deque<Fill> fills;
        {
            std::lock_guard lock(_mutex);
            // Taking the queue in one swap keeps the lock short; painting and a possible wait for
            // a buffer happen without it.
            fills.swap(_fills);
        }
        for (const Fill& fill : fills) {
            QImage& canvas = _client->canvas;
            // QRect's bottom() and right() are inclusive: a 192x108 area at the origin ends at 191
            // and 107, hence the <= here and the + 1 below. Nothing is clipped, so the area must
            // lie within the canvas.
            for (int y = fill.area.top(); y <= fill.area.bottom(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
                std::fill(line + fill.area.left(), line + fill.area.right() + 1, fill.color.rgb());
            }
            _client->present(canvas, fill.area);
        }
        if (!fills.empty()) {
            // Callers are woken after the fills were presented. Holding the mutex keeps the notice
            // from falling between a caller's check and its sleep.
            std::lock_guard lock(_mutex);
            _painted.notify_all();
        }

        if (scrolling && Clock::now() >= nextFrame) {
            const qint64 cpuBefore = threadCpuUs();
            // The mark goes up last, so a frame that shows it shows the whole new page; its time is
            // taken before the page, so the frame counts from its first change.
            const qint64 startUs = rtc::TimeMicros();
            QImage& canvas = _client->canvas;
            const int range = _page.height() - _screen.height();
            for (int y = 0; y < _screen.height(); ++y) {
                // Page and canvas have the same width and format, so a canvas row's length fits
                // both.
                std::memcpy(canvas.scanLine(y), _page.constScanLine(offset + y), size_t(canvas.bytesPerLine()));
            }
            const int mark = frame % int(kMarks.size());
            for (int y = kBusyMark.top(); y <= kBusyMark.bottom(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
                std::fill(line + kBusyMark.left(), line + kBusyMark.right() + 1, kMarks[mark].rgb());
            }
            {
                // Noted before present(), so the mark is listed before it can appear on screen.
                std::lock_guard lock(_mutex);
                _drawings.push_back({.mark = mark, .atUs = startUs});
            }
            _client->present(canvas, canvas.rect());
            _scrollCpuUs += threadCpuUs() - cpuBefore;
            // Wraps before the view would pass the page's end: at 1080 rows the range is 2160, so
            // offset 2156 with a step of 8 goes on at 4.
            offset = (offset + step) % range;
            ++frame;
            nextFrame += std::chrono::microseconds(qint64(1'000'000 / _scrollRate));
            // A frame late by more than one interval starts the schedule anew instead of catching up.
            if (Clock::now() - nextFrame > std::chrono::microseconds(qint64(1'000'000 / _scrollRate))) {
                nextFrame = Clock::now();
            }
        }
    }
}

}  // namespace zembra::bench
