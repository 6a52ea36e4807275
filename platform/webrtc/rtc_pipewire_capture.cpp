/*
 * Reads a screen-cast stream from PipeWire and pushes its pictures into a WebRTC video source.
 * Buffers arrive on a PipeWire loop thread, where the newest one updates the stored pointer and
 * picture, and the two are drawn together and delivered; a timer on the same loop sends the stored
 * picture again when nothing new comes. Start and failure travel to the Qt side as queued calls on
 * a report object, which a coroutine awaits before the track is handed out. The loop thread must
 * be stopped before its state is freed, and PipeWire must be initialised before any stream is
 * built. A list of weak pointers lets all running captures be ended together.
 */
#include "platform/webrtc/rtc_pipewire_capture.h"

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_screen_capture_rules.h"

#include <rtc_base/time_utils.h>

#include <QMetaObject>
#include <QPointer>
#include <QUuid>
#include <qcoro6/qcoro/qcorosignal.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

// The native library's loader of its PipeWire entry points (no public header).
namespace modules_desktop_capture_linux_wayland {
void InitializePipewire(void* module);
}

namespace zembra {

namespace {

// Room for the pointer's bitmap in each buffer's cursor metadata.
constexpr int kCursorSide = 384;
// The bitmap's share is 384 * 384 * 4 = 589824 bytes. paramChanged() requests this size and
// readPointer() checks bitmaps against it, so both must use the same constant.
constexpr int kCursorMetaSize = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + kCursorSide * kCursorSide * 4;
// Linear buffers are the only DMA-BUF kind a plain mmap reads.
constexpr uint64_t kLinearModifier = 0;

// Null becomes an empty string, so optional C error texts can be passed straight in.
QString rtcText(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// True for the formats whose bytes must be swapped by copyRow(). The padded and the alpha variant
// are treated alike, because the fourth byte is copied unchanged.
bool redFirst(uint32_t format)
{
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

// Copies `width` pixels of 32 bits into BGRA order.
void copyRow(const uint8_t* from, uint32_t* to, int width, bool swapRedBlue)
{
    if (!swapRedBlue) {
        std::memcpy(to, from, size_t(width) * 4);
        return;
    }
    for (int x = 0; x < width; ++x) {
        const uint8_t* pixel = from + size_t(x) * 4;
        // Bytes 10 20 30 FF (red first) become 0xFF102030, which a little-endian machine stores as
        // 30 20 10 FF, that is blue first.
        to[x] = uint32_t(pixel[2]) | uint32_t(pixel[1]) << 8 | uint32_t(pixel[0]) << 16 | uint32_t(pixel[3]) << 24;
    }
}

// A 32-bit picture, BGRA in memory.
struct Picture {
    int width = 0;
    int height = 0;
    // Rows are packed without padding: pixel (x, y) is at y * width + x.
    std::vector<uint32_t> pixels;

    bool empty() const { return pixels.empty(); }
};

// The pointer as the stream's metadata last showed it: premultiplied BGRA, as the X server gives it.
struct Pointer {
    bool visible = false;
    // Position of the hotspot in stream pixels, not of the image's corner; hotX and hotY are the
    // hotspot's offset inside the image.
    int x = 0;
    int y = 0;
    int hotX = 0;
    int hotY = 0;
    Picture image;
};

// The area of the rectangle around every pixel that differs between `before` and `after`; all of
// `after` when their sizes differ.
qint64 changedBounds(const Picture& before, const Picture& after)
{
    // This also protects the row arithmetic below, which indexes both pictures with one width. The
    // first picture is compared with an empty one, so it counts as changed all over.
    if (before.width != after.width || before.height != after.height) {
        return qint64(after.width) * after.height;
    }
    // The box starts inside out, so the first differing row sets every side; a negative `top` at
    // the end means no row differed.
    int left = after.width;
    int right = -1;
    int top = -1;
    int bottom = -1;
    for (int row = 0; row < after.height; ++row) {
        const uint32_t* was = before.pixels.data() + size_t(row) * size_t(after.width);
        const uint32_t* now = after.pixels.data() + size_t(row) * size_t(after.width);
        if (std::memcmp(was, now, size_t(after.width) * 4) == 0) {
            continue;
        }
        top = top < 0 ? row : top;
        bottom = row;
        const auto first = std::mismatch(now, now + after.width, was).first - now;
        left = std::min<int>(left, int(first));
        int last = after.width - 1;
        // Columns up to `right` are already inside the box, so the scan from the right edge stops
        // there.
        while (last > right && now[last] == was[last]) {
            --last;
        }
        right = std::max(right, last);
    }
    // The box counts, not the pixels in it: changes at columns 10 and 19 in rows 5 and 8 give 10 *
    // 4 = 40, even if only two pixels differ.
    return top < 0 ? 0 : qint64(right - left + 1) * (bottom - top + 1);
}

// Draws `pointer` into `picture`, whose top left corner is `origin` in stream pixels.
void drawPointer(const Pointer& pointer, Picture& picture, QPoint origin)
{
    // With the hotspot at x 500, a hotspot offset of 4 and a region starting at 300, the image's
    // left edge lands at 196. The result is negative when the pointer hangs over the region's left
    // or top edge.
    blendPointer(pointer.image.pixels.data(), pointer.image.width, pointer.image.height, picture.pixels.data(),
                 picture.width, picture.height, std::size_t(picture.width), pointer.x - pointer.hotX - origin.x(),
                 pointer.y - pointer.hotY - origin.y());
}

void initPipeWire()
{
    // Only the first capture of the process does the work. pw_init() has to stay after the entry
    // points are filled, as it is itself a pw_* call.
    static std::once_flag once;
    std::call_once(once, [] {
        // The native library carries weak pw_* symbols of its own that call through pointers it
        // fills from a loaded libpipewire; they take the place of the real ones in every binary
        // that links it, so they are filled here before any use.
        modules_desktop_capture_linux_wayland::InitializePipewire(dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_GLOBAL));
        pw_init(nullptr, nullptr);
    });
}

// Weak pointers keep the list from prolonging a capture's life. No lock guards it, so track() and
// endAll() belong on one thread.
std::vector<std::weak_ptr<RtcPipeWireCapture>>& runningCaptures()
{
    static std::vector<std::weak_ptr<RtcPipeWireCapture>> captures;
    return captures;
}

}  // namespace

// A format can be negotiated more than once, and each time posts a start; only the first emits,
// and none does after a failure.
void RtcPipeWireCaptureReport::streamStarted()
{
    if (failure.isEmpty() && !streaming) {
        streaming = true;
        Q_EMIT changed();
    }
}

// The first reason stays. `streaming` is left as it was, so a capture that ran and then broke has
// both set, and readers must look at `failure` first.
void RtcPipeWireCaptureReport::streamFailed(const QString& reason)
{
    if (failure.isEmpty()) {
        failure = reason;
        Q_EMIT changed();
    }
}

// Everything the PipeWire thread touches. Callbacks run on that thread; the Qt thread only builds
// and tears it down while the thread loop is stopped.
struct RtcPipeWireCapture::Thread {
    // The frame rate must be above zero, which rtcScreenCastCapture() checks beforehand. 30 frames
    // a second give an interval of 33333 microseconds.
    Thread(rtc::scoped_refptr<RtcPushVideoSource> source, RtcPipeWireCaptureReport* report, QRect region,
           double frameRate, bool cursor)
        : source(std::move(source)), report(report), region(region), cursor(cursor),
          interval(std::chrono::microseconds(qint64(1'000'000 / frameRate)))
    {
    }

    // Stopping the loop joins its thread, so no callback can run during the rest. The objects then
    // go in reverse order of creation, and the null checks cover a start() that returned halfway.
    ~Thread()
    {
        if (loop) {
            pw_thread_loop_stop(loop);
        }
        if (stream) {
            // Unhooked before the stream is destroyed, so that state changes raised by the
            // teardown do not reach stateChanged() as failures.
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) {
            pw_context_destroy(context);
        }
        if (loop) {
            pw_thread_loop_destroy(loop);
        }
    }

    // Builds the stream on `fd` (taken) and starts the loop; a failure is reported, not thrown.
    void start(int fd, uint32_t nodeId)
    {
        // Early returns below leave what was built so far in the members; the destructor releases
        // it.
        node = nodeId;
        loop = pw_thread_loop_new("zembra-capture", nullptr);
        if (!loop) {
            ::close(fd);
            fail(QStringLiteral("the PipeWire thread could not be made"));
            return;
        }
        // The context lives on the thread loop's own loop, which is why the stream and core
        // callbacks and the timer share one thread.
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        core = context ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
        if (!core) {
            // pw_context_connect_fd() takes the fd even when it fails, so it is closed here only
            // if that call was never made; closing it in both cases could hit an unrelated, reused
            // fd.
            if (!context) {
                ::close(fd);
            }
            fail(QStringLiteral("no connection to PipeWire on the screen-cast fd: %1").arg(rtcText(strerror(errno))));
            return;
        }
        // PipeWire keeps the pointer to this table instead of copying it, so it is static. The
        // lambdas capture nothing and get their Thread through `data`.
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            // Errors of other objects reach the stream through its state; one of the core is the
            // connection's end.
            events.error = [](void* data, uint32_t id, int, int result, const char* message) {
                if (id == PW_ID_CORE) {
                    static_cast<Thread*>(data)->fail(QStringLiteral("PipeWire error: %1 (%2)")
                                                         .arg(rtcText(message), rtcText(spa_strerror(result))));
                }
            };
            return events;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        // With node.dont-reconnect the stream is not moved to another node when the captured one
        // goes away; the capture ends instead of showing something else.
        stream = pw_stream_new(core, "zembra-screen",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", "node.dont-reconnect", "true", nullptr));
        if (!stream) {
            fail(QStringLiteral("the PipeWire stream could not be made"));
            return;
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<Thread*>(data)->stateChanged(state, error);
            };
            events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
                static_cast<Thread*>(data)->paramChanged(id, param);
            };
            events.process = [](void* data) { static_cast<Thread*>(data)->process(); };
            return events;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        // The format pods are built inside this stack buffer, so it has to outlive the connect
        // call that reads them.
        uint8_t buffer[2048];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Formats are listed in order of preference: linear DMA-BUF first, then the one without a
        // modifier for shared memory.
        const spa_pod* formats[2] = {enumFormat(builder, true), enumFormat(builder, false)};
        const int result = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                             formats, 2);
        if (result < 0) {
            fail(QStringLiteral("the screen-cast stream could not connect: %1").arg(rtcText(spa_strerror(result))));
            return;
        }
        // On the loop's thread tick() cannot overlap process(), so the picture state needs no
        // lock.
        timer = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop), [](void* data, uint64_t) { static_cast<Thread*>(data)->tick(); }, this);
        // Splits microseconds into seconds and nanoseconds: 33333 becomes 0 s and 33333000 ns,
        // 1000000 becomes 1 s and 0 ns. It serves as both the first delay and the repeat period.
        timespec period{.tv_sec = time_t(interval.count() / 1'000'000), .tv_nsec = long(interval.count() % 1'000'000) * 1000};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &period, &period, false);
        // Started last: nothing iterates the loop until here, so the setup above can go without
        // the loop's lock.
        if (pw_thread_loop_start(loop) < 0) {
            fail(QStringLiteral("the PipeWire thread did not start"));
        }
    }

    // The formats taken: 32-bit pixels in either order, from linear DMA-BUFs or shared memory.
    static const spa_pod* enumFormat(spa_pod_builder& builder, bool dmaBuf)
    {
        spa_rectangle size{1920, 1080};
        spa_rectangle minSize{1, 1};
        spa_rectangle maxSize{16384, 16384};
        // A rate of 0/1 stands for a variable frame rate: the producer sends pictures when the
        // content changes, and tick() fills the pauses.
        spa_fraction rate{0, 1};
        spa_fraction minRate{0, 1};
        spa_fraction maxRate{240, 1};
        spa_pod_frame frame;
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        // The first value of an enum choice is its default, which is why BGRx appears twice and
        // the count is 5 for four formats.
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
        if (dmaBuf) {
            // Being mandatory, the modifier rules this format out for producers that cannot handle
            // one; they fall to the second format. Its presence in the agreed format later tells
            // paramChanged() that DMA-BUFs are in use.
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&builder, int64_t(kLinearModifier));
        }
        return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    }

    void stateChanged(pw_stream_state state, const char* error)
    {
        if (state == PW_STREAM_STATE_ERROR) {
            fail(QStringLiteral("the screen-cast stream failed: %1").arg(rtcText(error)));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            // `frameSize` is filled by the first agreed format, so an empty one means the stream
            // never got as far as a picture source.
            fail(frameSize.isEmpty() ? QStringLiteral("the screen-cast stream found no node %1 to read").arg(node)
                                     : QStringLiteral("the screen-cast stream was disconnected"));
        }
    }

    void paramChanged(uint32_t id, const spa_pod* param)
    {
        // Other parameters pass through here too, and a null format only says that the previous
        // one was cleared.
        if (id != SPA_PARAM_Format || !param) {
            return;
        }
        uint32_t mediaType = 0;
        uint32_t mediaSubtype = 0;
        spa_video_info_raw info{};
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
            fail(QStringLiteral("the screen-cast stream offered no raw video format"));
            return;
        }
        format = info.format;
        // A renegotiation replaces size and format for the buffers that follow; `region` stays as
        // given and is cut to the new size in readPicture().
        frameSize = QSize(int(info.size.width), int(info.size.height));
        const bool dmaBuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        // The data types form a bit mask, one bit per type number, so the shared-memory case
        // accepts either of its two kinds.
        const int dataTypes = dmaBuf ? 1 << SPA_DATA_DmaBuf : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);

        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_Int(kCursorMetaSize)));
        pw_stream_update_params(stream, params, 3);
        // The start is reported once a format is agreed, not at the first picture, so a still
        // screen does not hold it back.
        post([](RtcPipeWireCaptureReport* report) { report->streamStarted(); });
    }

    void process()
    {
        // Only the newest buffer counts; older ones go back at once.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (newest) {
                // Every dequeued buffer has to be queued again, or the producer runs out of
                // buffers to fill.
                pw_stream_queue_buffer(stream, newest);
            }
            newest = next;
        }
        if (!newest) {
            return;
        }
        spa_buffer* buffer = newest->buffer;
        // Pointer and picture are read in separate statements so that one result cannot skip the
        // other read. Both copy what they need before the buffer goes back.
        const bool pointerMoved = cursor && readPointer(buffer);
        const bool pictureNew = readPicture(buffer);
        pw_stream_queue_buffer(stream, newest);
        // `changedArea` is fresh only after a new picture, hence the order of the test. A large
        // enough change makes tick() repeat at the full frame rate for a while.
        if (pictureNew && changedArea >= qint64(picture.width) * picture.height / kRefineShareDivisor) {
            refineUntil = std::chrono::steady_clock::now() + kRefineFor;
        }
        // A pointer move alone sends the stored picture again with the pointer in its new place.
        if (pictureNew || pointerMoved) {
            deliver();
        }
    }

    // Takes the buffer's picture, cut to the region; false when it carries none (a pointer-only
    // update, a corrupted one, or one that cannot be read).
    bool readPicture(spa_buffer* buffer)
    {
        const spa_meta_header* header =
            static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
            return false;
        }
        if (buffer->n_datas < 1 || frameSize.isEmpty()) {
            return false;
        }
        spa_data& data = buffer->datas[0];
        if (!data.chunk || data.chunk->size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            return false;
        }
        // Without a usable stride the rows are taken as packed: 1920 pixels give 7680 bytes.
        const int stride = data.chunk->stride > 0 ? data.chunk->stride : frameSize.width() * 4;
        QRect area = region.intersected(QRect(QPoint(0, 0), frameSize));
        // Clearing the lowest bit makes both sides even, which suits video with chroma at half
        // resolution: 1367 becomes 1366. A side of 1 becomes 0, and the area then counts as empty.
        area.setWidth(area.width() & ~1);
        area.setHeight(area.height() & ~1);
        // The whole frame must fit, even for a small region: 1080 rows of 7680 bytes need 8294400
        // bytes beyond the chunk's offset. The casts keep the product out of int.
        if (area.isEmpty() || size_t(data.chunk->offset) + size_t(stride) * size_t(frameSize.height()) > data.maxsize) {
            return false;
        }
        // A DMA-BUF the stream did not map is mapped here for the copy.
        void* mapped = nullptr;
        // mmap accepts only page-aligned offsets, so the mapping starts at 0, covers `mapoffset`
        // as well, and the offset is added to the pointer afterwards.
        const size_t mappedSize = size_t(data.maxsize) + data.mapoffset;
        const uint8_t* base = static_cast<const uint8_t*>(data.data);
        if (!base && data.type == SPA_DATA_DmaBuf && data.fd >= 0) {
            mapped = mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, int(data.fd), 0);
            if (mapped == MAP_FAILED) {
                return false;
            }
            // Brackets the CPU's read of the DMA-BUF, so that it sees what the device wrote; the
            // matching end comes before the unmapping below.
            dma_buf_sync sync{.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
            ioctl(int(data.fd), DMA_BUF_IOCTL_SYNC, &sync);
            base = static_cast<const uint8_t*>(mapped) + data.mapoffset;
        }
        if (!base) {
            return false;
        }
        // For a region at (100, 50) and a stride of 7680 the copy starts 50 * 7680 + 100 * 4 =
        // 384400 bytes after the chunk's offset.
        const uint8_t* origin = base + data.chunk->offset + size_t(area.y()) * size_t(stride) + size_t(area.x()) * 4;
        incoming.width = area.width();
        incoming.height = area.height();
        incoming.pixels.resize(size_t(area.width()) * size_t(area.height()));
        for (int row = 0; row < area.height(); ++row) {
            copyRow(origin + size_t(row) * size_t(stride), incoming.pixels.data() + size_t(row) * size_t(area.width()),
                    area.width(), redFirst(format));
        }
        // The compositor says only that something changed; how much decides whether to refine.
        changedArea = changedBounds(picture, incoming);
        // Swapped only after the comparison, which needs the previous picture. The two vectors
        // trade places, so equal sizes need no new allocation.
        std::swap(picture, incoming);
        pictureOrigin = area.topLeft();
        if (mapped) {
            dma_buf_sync sync{.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            ioctl(int(data.fd), DMA_BUF_IOCTL_SYNC, &sync);
            munmap(mapped, mappedSize);
        }
        return true;
    }

    // Takes the buffer's cursor metadata; true when the pointer looks or sits otherwise now.
    bool readPointer(spa_buffer* buffer)
    {
        const auto* meta = static_cast<const spa_meta_cursor*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!meta) {
            return false;
        }
        if (!spa_meta_cursor_is_valid(meta)) {
            // The pointer left the stream. This is a change only if it was visible before, so
            // repeated notices cause no deliveries.
            return std::exchange(pointer.visible, false);
        }
        bool changed = !pointer.visible || pointer.x != meta->position.x || pointer.y != meta->position.y;
        pointer.visible = true;
        pointer.x = meta->position.x;
        pointer.y = meta->position.y;
        // An offset below the header's size means that no bitmap came along; the image and hotspot
        // last seen stay in use.
        if (meta->bitmap_offset >= sizeof(spa_meta_cursor)) {
            const auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, const spa_meta_bitmap);
            const int width = int(bitmap->size.width);
            const int height = int(bitmap->size.height);
            const int stride = bitmap->stride > 0 ? bitmap->stride : width * 4;
            const bool known = bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_RGBA;
            // An empty bitmap: the pointer has no picture now (a client hid it).
            if (width == 0 || height == 0) {
                changed = changed || !pointer.image.empty();
                pointer.image = {};
            } else if (known && width > 0 && height > 0 && width <= kCursorSide && height <= kCursorSide &&
                meta->bitmap_offset + bitmap->offset + size_t(stride) * size_t(height) <= size_t(kCursorMetaSize)) {
                // Reached only for a known format, sides of 1 to 384 and rows ending within the
                // requested metadata size; otherwise the previous image and hotspot are kept.
                const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
                pointer.image.width = width;
                pointer.image.height = height;
                pointer.image.pixels.resize(size_t(width) * size_t(height));
                for (int row = 0; row < height; ++row) {
                    copyRow(pixels + size_t(row) * size_t(stride), pointer.image.pixels.data() + size_t(row) * size_t(width),
                            width, redFirst(bitmap->format));
                }
                pointer.hotX = meta->hotspot.x;
                pointer.hotY = meta->hotspot.y;
                // A new bitmap counts as a change without being compared with the old one.
                changed = true;
            }
        }
        return changed;
    }

    // A still screen's picture goes out again at the still pace.
    void tick()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto pace = now < refineUntil ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)
                                            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStillRepeat);
        // Half an interval of slack keeps repeats from doubling live pictures. At 30 frames a
        // second while refining, the limit is about 50 ms: a picture 33 ms old is passed over, one
        // 67 ms old is sent again.
        if (!picture.empty() && now - deliveredAt >= pace + interval / 2) {
            deliver();
        }
    }

    void deliver()
    {
        // The pointer may move before the first picture has arrived.
        if (picture.empty()) {
            return;
        }
        const Picture* shown = &picture;
        if (cursor && pointer.visible && !pointer.image.empty()) {
            // Drawn on a copy: in `picture` itself the pointer would leave a trail, and
            // changedBounds() would count it as changed screen content.
            withPointer = picture;
            drawPointer(pointer, withPointer, pictureOrigin);
            shown = &withPointer;
        }
        // The time stamp is taken at delivery, so a repeated picture carries a new one.
        source->deliverArgb(reinterpret_cast<const uint8_t*>(shown->pixels.data()), shown->width * 4, shown->width,
                            shown->height, rtc::TimeMicros());
        deliveredAt = std::chrono::steady_clock::now();
    }

    // Reports a failure once; the track ends with it.
    void fail(const QString& reason)
    {
        // A plain bool is enough: it is touched on the loop's thread, or by the Qt thread while
        // that loop is not running.
        if (failed) {
            return;
        }
        failed = true;
        source->end();
        post([reason](RtcPipeWireCaptureReport* report) { report->streamFailed(reason); });
    }

    template <typename Call>
    void post(Call call)
    {
        // The lambda copies the report's pointer instead of `this`, so it may still run after the
        // Thread is gone. With the report as context object, Qt drops the call if the report is
        // destroyed first.
        QMetaObject::invokeMethod(
            report, [report = report, call] { call(report); }, Qt::QueuedConnection);
    }

    rtc::scoped_refptr<RtcPushVideoSource> source;
    // Not owned; it has to outlive this object.
    RtcPipeWireCaptureReport* report;
    // In stream pixels, relative to the stream's top left corner.
    QRect region;
    bool cursor;
    std::chrono::microseconds interval;

    uint32_t node = 0;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};

    uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
    QSize frameSize;
    Picture picture;
    // The buffer being read; it becomes `picture`, whose memory it takes over for the next one.
    Picture incoming;
    qint64 changedArea = 0;
    QPoint pictureOrigin;
    // Kept between deliveries so that its memory is reused.
    Picture withPointer;
    Pointer pointer;
    bool failed = false;
    std::chrono::steady_clock::time_point deliveredAt;
    std::chrono::steady_clock::time_point refineUntil;
};

RtcPipeWireCapture::RtcPipeWireCapture(rtc::scoped_refptr<RtcPushVideoSource> source, const RtcScreenCastStream& stream,
                                       QRect region, double frameRate, bool cursor)
    : _source(source), _report(std::make_unique<RtcPipeWireCaptureReport>()),
      _thread(std::make_unique<Thread>(source, _report.get(), region, frameRate, cursor))
{
    // Has to come before start(), which makes the first pw_* calls of this capture.
    initPipeWire();
    // PipeWire takes the fd it is given; the stream's own stays with its owner.
    const int fd = stream.pipeWireFd >= 0 ? fcntl(stream.pipeWireFd, F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0) {
        _thread->fail(QStringLiteral("the screen-cast stream has no PipeWire fd"));
        return;
    }
    _thread->start(fd, stream.nodeId);
}

RtcPipeWireCapture::~RtcPipeWireCapture()
{
    stop();
}

QCoro::Task<void> RtcPipeWireCapture::started(std::chrono::milliseconds limit)
{
    // The capture may be destroyed while this coroutine is suspended, so after the wait only this
    // guarded pointer is used, not the members.
    QPointer<RtcPipeWireCaptureReport> report = _report.get();
    // Waiting for a signal that was already emitted would run into the limit, so the flags are
    // read first. One wait is enough, as each emission follows the setting of a flag.
    if (!report->streaming && report->failure.isEmpty()) {
        co_await qCoro(report.data(), &RtcPipeWireCaptureReport::changed, limit);
    }
    if (!report) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("the screen capture was stopped while it started"));
    }
    // Checked before `streaming`, since a stream that started and then failed has both.
    if (!report->failure.isEmpty()) {
        throw PlatformError(QStringLiteral("webrtc"), report->failure);
    }
    if (!report->streaming) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("the screen-cast stream did not start within %1 ms")
                                                          .arg(limit.count()));
    }
}

bool RtcPipeWireCapture::ended() const
{
    return !_thread || !_report->failure.isEmpty();
}

void RtcPipeWireCapture::stop()
{
    // Destroying the Thread joins its loop, so no picture is delivered after the source has ended.
    // A second call finds no Thread and only ends the source again. Not for the loop's own thread,
    // which would wait for itself.
    _thread.reset();
    _source->end();
}

void RtcPipeWireCapture::endAll(const QString& reason)
{
    std::vector<std::shared_ptr<RtcPipeWireCapture>> captures;
    // The list is emptied first, so captures tracked by code that reacts below are not lost. The
    // strong pointers keep each capture alive until the loop is done, even if its owner lets go
    // meanwhile.
    for (const auto& weak : std::exchange(runningCaptures(), {})) {
        if (auto capture = weak.lock()) {
            captures.push_back(std::move(capture));
        }
    }
    for (const auto& capture : captures) {
        capture->stop();
        // Called directly, not queued, so a started() still waiting is woken with this reason. A
        // failure recorded earlier keeps its own.
        capture->_report->streamFailed(reason);
    }
}

void RtcPipeWireCapture::track(const std::shared_ptr<RtcPipeWireCapture>& capture)
{
    auto& captures = runningCaptures();
    // Dead entries are dropped on each addition, so the list does not grow with every capture ever
    // made.
    captures.erase(std::remove_if(captures.begin(), captures.end(), [](const auto& weak) { return weak.expired(); }),
                   captures.end());
    captures.push_back(capture);
}

QList<RtcScreenSource> rtcScreenCastScreens()
{
    // At most one screen is listed, under the fixed id "0"; without a current session the list is
    // empty.
    const auto stream = RtcScreenCastSource::current();
    if (!stream) {
        return {};
    }
    return {RtcScreenSource{.id = QStringLiteral("0"), .name = QStringLiteral("Screen 1"), .geometry = stream->geometry}};
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> rtcScreenCastCapture(RtcDisplayCaptureOptions options)
{
    if (options.frameRate <= 0) {
        throw StateError(QStringLiteral("capture frame rate must be positive"));
    }
    const QList<RtcScreenSource> screens = rtcScreenCastScreens();
    if (screens.isEmpty()) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no screen to capture: the screen-cast session closed"));
    }
    const RtcScreenSource screen = screens.first();
    if (!options.screenId.isEmpty() && options.screenId != screen.id) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no screen with id ") + options.screenId);
    }
    const QRect area = captureArea(screen.geometry, options.crop);
    auto source = rtc::make_ref_counted<RtcPushVideoSource>(true);
    // The crop is moved from desktop to stream coordinates: with the screen at (1920, 0), an area
    // at (2020, 100) becomes (100, 100). No suspension lies between the check of the screen list
    // and this second read of the session.
    auto capture = std::make_shared<RtcPipeWireCapture>(source, *RtcScreenCastSource::current(),
                                                        area.translated(-screen.geometry.topLeft()), options.frameRate,
                                                        options.cursor);
    // Tracked before the wait, so that endAll() also reaches a capture that is still starting.
    RtcPipeWireCapture::track(capture);
    co_await capture->started(std::chrono::seconds(10));
    // The session may have closed while the stream started.
    if (capture->ended()) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("no screen to capture: the screen-cast session closed"));
    }
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    auto track = rtcWrapTrack(rtcNativeFactory().CreateVideoTrack(id, source.get()));
    // The track now owns the capture. Without this the last strong pointer would go with this
    // coroutine, and the capture would stop as soon as the stream was returned.
    track->impl().capture = capture;
    co_return std::make_shared<RtcMediaStream>(QString::fromStdString(id), QList{track});
}

}  // namespace zembra
