// A Wayland client for capture and input tests: one fullscreen xdg toplevel filled with one colour.
//
// Usage: wayland_test_client [--continuous] [--log FILE] [--seconds N]
//   The colour changes to a new, unique one on every stdin line, on SIGUSR1, and with --continuous
//   on every frame callback; a line "#RRGGBB" paints that colour instead, "quit" ends the client.
//   Ends on SIGTERM/SIGINT, when the compositor closes the window, or after N seconds (default 600).
// One line per event, on stdout or FILE, each ending with CLOCK_MONOTONIC microseconds:
//   COLOR <n> <0xRRGGBB> <us>         after the commit showing colour n was flushed
//   SIZE <w> <h> <us>                 the size the compositor gave the window
//   SEAT <caps> <us>
//   ENTER pointer <x> <y> <us> | ENTER keyboard <us> | LEAVE pointer|keyboard <us>
//   MOTION <x> <y> <us> | BUTTON <code> <state> <us> | AXIS <axis> <value> <us>
//   AXIS_DISCRETE <axis> <steps> <us> | KEY <evdev code> <state> <keysym name> <us>
#define _GNU_SOURCE
#include "xdg-shell-client-protocol.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

// One shared-memory buffer and its pixels. busy is set when the buffer is attached and cleared by
// the compositor's release event; in between, the pixels must not be written, as the compositor
// may still be reading them.
struct buffer {
    struct wl_buffer *wl;
    uint32_t *data;
    int busy;
};

static struct wl_display *display;
static struct wl_compositor *compositor;
static struct wl_shm *shm;
static struct xdg_wm_base *wm_base;
static struct wl_seat *seat;
static struct wl_pointer *pointer;
static struct wl_keyboard *keyboard;
static struct wl_surface *surface;
static struct xdg_toplevel *toplevel;
// Both buffers lie in one memory pool, so a new colour can be painted while the compositor still
// holds the previous one.
static struct buffer buffers[2];
static uint8_t *pool_map;
static size_t pool_size;
// The size holds until the compositor names another. resize_pending starts at 1 so that the first
// surface configure creates the buffers even when the size stays 640x480.
static int width = 640, height = 480, configured, closed, resize_pending = 1;
// change_pending means that the current colour found no free buffer and still has to be painted;
// the main loop retries it.
static int continuous, change_pending;
static unsigned colour_index;
// -1 selects the colour computed from colour_index. Zero could not serve as that mark, because it
// is black.
static int fixed_colour = -1;
static FILE *out;
static struct xkb_context *xkb;
static struct xkb_keymap *keymap;
static struct xkb_state *xkb_state;

// Colour n is unique for n < 2^16, and each differs from the one before by 89 in red, so that a
// change still shows after lossy video coding.
static uint32_t colour_of(unsigned n)
{
    // 167 is odd, so multiplying by it modulo 256 maps the 256 byte values one to one. The low
    // byte of n sets red, the next one green, and blue stays 0x40: n = 1 gives 0xa70040, n = 2
    // gives 0x4e0040 (334 - 256 = 78), n = 256 gives 0x00a740.
    return (((n & 0xffu) * 167u & 0xffu) << 16) | ((((n >> 8) & 0xffu) * 167u & 0xffu) << 8) | 0x40u;
}

static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678900 ns become 12345678. The clock does not jump when the wall time is set, so
    // differences between logged times stay meaningful.
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Adds the time and the newline itself, so callers pass neither. The flush is needed because
// stdout is fully buffered on a pipe, and a test waiting for the line would not see it.
static void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fprintf(out, " %lld\n", now_us());
    fflush(out);
}

static void buffer_release(void *data, struct wl_buffer *wl_buffer)
{
    (void)wl_buffer;
    ((struct buffer *)data)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

// Replaces both buffers with new ones of the current width and height. The old mapping has to be
// unmapped before pool_size is overwritten, since munmap needs the old length. A failure to get
// memory ends the client.
static void make_buffers(void)
{
    for (int i = 0; i < 2; i++) {
        if (buffers[i].wl) {
            wl_buffer_destroy(buffers[i].wl);
        }
    }
    if (pool_map) {
        munmap(pool_map, pool_size);
    }
    // At 1920x1080 one buffer takes 8294400 bytes, so the pool takes 16588800 and the second
    // buffer starts at offset 8294400.
    size_t size = (size_t)width * height * 4;
    pool_size = size * 2;
    int fd = memfd_create("wayland_test_client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)pool_size) < 0) {
        perror("wayland_test_client: memfd");
        exit(1);
    }
    pool_map = mmap(NULL, pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pool_map == MAP_FAILED) {
        perror("wayland_test_client: mmap");
        exit(1);
    }
    struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, (int32_t)pool_size);
    for (int i = 0; i < 2; i++) {
        buffers[i].wl = wl_shm_pool_create_buffer(pool, (int32_t)(i * size), width, height, width * 4,
                                                  WL_SHM_FORMAT_XRGB8888);
        buffers[i].data = (uint32_t *)(pool_map + i * size);
        buffers[i].busy = 0;
        wl_buffer_add_listener(buffers[i].wl, &buffer_listener, &buffers[i]);
    }
    // The pool object and the descriptor can go at once: the buffers and the mapping keep the
    // memory alive.
    wl_shm_pool_destroy(pool);
    close(fd);
    log_line("SIZE %d %d", width, height);
}

static void frame_done(void *data, struct wl_callback *cb, uint32_t time);
static const struct wl_callback_listener frame_listener = {frame_done};

// Paints the current colour; returns 0 when both buffers are still held by the compositor.
static int draw(void)
{
    struct buffer *b = !buffers[0].busy ? &buffers[0] : !buffers[1].busy ? &buffers[1] : NULL;
    if (!b) {
        return 0;
    }
    uint32_t colour = fixed_colour >= 0 ? (uint32_t)fixed_colour : colour_of(colour_index);
    for (int i = 0; i < width * height; i++) {
        b->data[i] = colour;
    }
    b->busy = 1;
    wl_surface_attach(surface, b->wl, 0, 0);
    wl_surface_damage_buffer(surface, 0, 0, width, height);
    // The callback belongs to the commit that follows, so it has to be requested first. When no
    // buffer is free, draw() has returned before this and requests none; the main loop's retry
    // then picks up the chain.
    if (continuous) {
        wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, NULL);
    }
    wl_surface_commit(surface);
    wl_display_flush(display);
    log_line("COLOR %u 0x%06x", colour_index, colour);
    return 1;
}

// Drops a fixed colour and moves on to the next computed one. The index advances even when no
// buffer is free, so if another change arrives before the retry succeeds, the skipped number never
// gets a COLOR line.
static void next_colour(void)
{
    colour_index++;
    fixed_colour = -1;
    change_pending = !draw();
}

static void paint_colour(uint32_t colour)
{
    // A fixed colour uses up a number too, so the computed colour that follows it is the one for
    // the next index.
    colour_index++;
    fixed_colour = (int)colour;
    change_pending = !draw();
}

static void frame_done(void *data, struct wl_callback *cb, uint32_t time)
{
    (void)data;
    (void)time;
    // A frame callback fires once. The draw() inside next_colour() requests the next one, which
    // keeps the colours changing at the compositor's pace.
    wl_callback_destroy(cb);
    next_colour();
}

static void wm_ping(void *data, struct xdg_wm_base *base, uint32_t serial)
{
    (void)data;
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void surface_configure(void *data, struct xdg_surface *xs, uint32_t serial)
{
    (void)data;
    // The acknowledgement has to precede the commit that draw() makes, so that this commit counts
    // as the answer to the configure.
    xdg_surface_ack_configure(xs, serial);
    if (resize_pending) {
        make_buffers();
        resize_pending = 0;
    }
    // In continuous mode only the first configure draws. Later ones leave it to the frame
    // callback, as drawing here as well would start a second chain of callbacks. Without
    // continuous mode, each configure repaints the current colour and logs its number again.
    if (!configured || !continuous) {
        change_pending = !draw();
    }
    configured = 1;
}
static const struct xdg_surface_listener xs_listener = {surface_configure};

static void toplevel_configure(void *data, struct xdg_toplevel *t, int32_t w, int32_t h, struct wl_array *states)
{
    (void)data;
    (void)t;
    (void)states;
    // A size of 0x0 leaves the choice to the client, which keeps its own. The buffers are not
    // remade here but in the surface configure, which closes the group of configure events.
    if (w > 0 && h > 0 && (w != width || h != height)) {
        width = w;
        height = h;
        resize_pending = 1;
    }
}
static void toplevel_close(void *data, struct xdg_toplevel *t)
{
    (void)data;
    (void)t;
    // The main loop checks this once the handlers have returned, and ends.
    closed = 1;
}
static const struct xdg_toplevel_listener tl_listener = {toplevel_configure, toplevel_close};

// The pointer's picture over the window: a 16x16 black square in a white frame, hot spot at its
// top left corner. Without one the compositor shows no pointer over the window.
enum { POINTER_SIDE = 16 };
static struct wl_surface *pointer_surface;

static void make_pointer_surface(void)
{
    size_t size = POINTER_SIDE * POINTER_SIDE * 4;
    int fd = memfd_create("wayland_test_client_pointer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0) {
        perror("wayland_test_client: memfd");
        exit(1);
    }
    uint32_t *pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("wayland_test_client: mmap");
        exit(1);
    }
    for (int y = 0; y < POINTER_SIDE; y++) {
        for (int x = 0; x < POINTER_SIDE; x++) {
            // The frame is 2 pixels wide: x or y of 0, 1, 14 or 15 is white, which leaves 12x12
            // black pixels inside.
            int edge = x < 2 || y < 2 || x >= POINTER_SIDE - 2 || y >= POINTER_SIDE - 2;
            pixels[y * POINTER_SIDE + x] = edge ? 0xffffffffu : 0xff000000u;
        }
    }
    // The mapping was shared, so the pixels stay in the memory file that the pool is created from.
    munmap(pixels, size);
    struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, (int32_t)size);
    struct wl_buffer *buffer =
        wl_shm_pool_create_buffer(pool, 0, POINTER_SIDE, POINTER_SIDE, POINTER_SIDE * 4, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    pointer_surface = wl_compositor_create_surface(compositor);
    wl_surface_attach(pointer_surface, buffer, 0, 0);
    wl_surface_damage_buffer(pointer_surface, 0, 0, POINTER_SIDE, POINTER_SIDE);
    wl_surface_commit(pointer_surface);
}

static void p_enter(void *d, struct wl_pointer *p, uint32_t s, struct wl_surface *sf, wl_fixed_t x, wl_fixed_t y)
{
    (void)d;
    (void)sf;
    // The compositor forgets the cursor image when the pointer leaves, so it is set on each entry,
    // with the serial of that enter event. The surface was filled once at startup and is reused.
    wl_pointer_set_cursor(p, s, pointer_surface, 0, 0);
    log_line("ENTER pointer %.1f %.1f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void p_leave(void *d, struct wl_pointer *p, uint32_t s, struct wl_surface *sf)
{
    (void)d;
    (void)p;
    (void)s;
    (void)sf;
    log_line("LEAVE pointer");
}
static void p_motion(void *d, struct wl_pointer *p, uint32_t t, wl_fixed_t x, wl_fixed_t y)
{
    (void)d;
    (void)p;
    (void)t;
    // Coordinates are relative to the window and arrive in units of 1/256: a raw 1664 is logged as
    // 6.5.
    log_line("MOTION %.1f %.1f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void p_button(void *d, struct wl_pointer *p, uint32_t s, uint32_t t, uint32_t button, uint32_t state)
{
    (void)d;
    (void)p;
    (void)s;
    (void)t;
    log_line("BUTTON %u %u", button, state);
}
static void p_axis(void *d, struct wl_pointer *p, uint32_t t, uint32_t axis, wl_fixed_t value)
{
    (void)d;
    (void)p;
    (void)t;
    log_line("AXIS %u %.2f", axis, wl_fixed_to_double(value));
}
// This handler and the other empty ones must exist, because libwayland aborts the client when an
// event arrives whose listener slot is null.
static void p_frame(void *d, struct wl_pointer *p)
{
    (void)d;
    (void)p;
}
static void p_axis_source(void *d, struct wl_pointer *p, uint32_t s)
{
    (void)d;
    (void)p;
    (void)s;
}
static void p_axis_stop(void *d, struct wl_pointer *p, uint32_t t, uint32_t a)
{
    (void)d;
    (void)p;
    (void)t;
    (void)a;
}
static void p_axis_discrete(void *d, struct wl_pointer *p, uint32_t axis, int32_t steps)
{
    (void)d;
    (void)p;
    log_line("AXIS_DISCRETE %u %d", axis, steps);
}
static const struct wl_pointer_listener pointer_listener = {p_enter,  p_leave,       p_motion,    p_button,       p_axis,
                                                            p_frame, p_axis_source, p_axis_stop, p_axis_discrete};

static void k_keymap(void *d, struct wl_keyboard *k, uint32_t format, int32_t fd, uint32_t size)
{
    (void)d;
    (void)k;
    // The keymap arrives as text in a file descriptor that now belongs to this client, so it is
    // closed below whatever the format. The text can be unmapped right after compiling, as the
    // keymap keeps its own copy.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        char *text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            struct xkb_keymap *next = xkb_keymap_new_from_string(xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
            // The old keymap and state give way only when the new text compiled. On the first
            // keymap both are null, which the unref calls accept.
            if (next) {
                xkb_state_unref(xkb_state);
                xkb_keymap_unref(keymap);
                keymap = next;
                xkb_state = xkb_state_new(keymap);
            }
        }
    }
    close(fd);
}
static void k_enter(void *d, struct wl_keyboard *k, uint32_t s, struct wl_surface *sf, struct wl_array *keys)
{
    (void)d;
    (void)k;
    (void)s;
    (void)sf;
    (void)keys;
    log_line("ENTER keyboard");
}
static void k_leave(void *d, struct wl_keyboard *k, uint32_t s, struct wl_surface *sf)
{
    (void)d;
    (void)k;
    (void)s;
    (void)sf;
    log_line("LEAVE keyboard");
}
static void k_key(void *d, struct wl_keyboard *k, uint32_t s, uint32_t t, uint32_t key, uint32_t state)
{
    (void)d;
    (void)k;
    (void)s;
    (void)t;
    // "-" stands in when no keymap has arrived, the key has no symbol or its name cannot be had,
    // so a KEY line keeps the same number of fields.
    char name[64] = "-";
    if (xkb_state) {
        // The keymap's keycodes are the evdev codes offset by 8.
        xkb_keysym_t sym = xkb_state_key_get_one_sym(xkb_state, key + 8);
        if (sym != XKB_KEY_NoSymbol && xkb_keysym_get_name(sym, name, sizeof name) < 0) {
            strcpy(name, "-");
        }
    }
    log_line("KEY %u %u %s", key, state, name);
}
static void k_mods(void *d, struct wl_keyboard *k, uint32_t s, uint32_t depressed, uint32_t latched, uint32_t locked,
                   uint32_t group)
{
    (void)d;
    (void)k;
    (void)s;
    // Keeps the state in step with modifiers and layout, so that names follow them: on a US
    // layout, evdev code 30 is logged as "a", and as "A" while Shift is held.
    if (xkb_state) {
        xkb_state_update_mask(xkb_state, depressed, latched, locked, 0, 0, group);
    }
}
static void k_repeat(void *d, struct wl_keyboard *k, int32_t rate, int32_t delay)
{
    (void)d;
    (void)k;
    (void)rate;
    (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {k_keymap, k_enter, k_leave, k_key, k_mods, k_repeat};

static void seat_caps(void *d, struct wl_seat *s, uint32_t caps)
{
    (void)d;
    // The event can come again when devices change, so a pointer or keyboard that was already
    // obtained is not requested twice. caps is a bit mask: pointer 1 and keyboard 2 together are
    // logged as "SEAT 3".
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        keyboard = wl_seat_get_keyboard(s);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    }
    log_line("SEAT %u", caps);
}
static void seat_name(void *d, struct wl_seat *s, const char *name)
{
    (void)d;
    (void)s;
    (void)name;
}
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

static void reg_global(void *d, struct wl_registry *r, uint32_t name, const char *iface, uint32_t version)
{
    (void)d;
    if (!strcmp(iface, wl_compositor_interface.name)) {
        // Version 4 is the first with wl_surface_damage_buffer, which the drawing code calls.
        compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    } else if (!strcmp(iface, wl_shm_interface.name)) {
        shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    } else if (!strcmp(iface, xdg_wm_base_interface.name)) {
        wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
    } else if (!strcmp(iface, wl_seat_interface.name) && !seat) {
        // At most version 5: later versions add pointer events for which pointer_listener has no
        // slot. An older compositor gets its own version, since binding above the advertised one
        // is a protocol error.
        seat = wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5);
        wl_seat_add_listener(seat, &seat_listener, NULL);
    }
}
static void reg_remove(void *d, struct wl_registry *r, uint32_t name)
{
    (void)d;
    (void)r;
    (void)name;
}
static const struct wl_registry_listener reg_listener = {reg_global, reg_remove};

enum { COMMANDS_QUIT, COMMANDS_MORE, COMMANDS_END };

// Reads the commands waiting on stdin.
static int read_commands(void)
{
    static char line[256];
    static size_t used;
    // line and used persist between calls, so a command split over two reads is joined. The
    // requested length is never 0, because a full buffer is emptied at the end; a read of 0 bytes
    // would look like the end of input.
    ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN ? COMMANDS_MORE : COMMANDS_END;
    }
    if (n == 0) {
        return COMMANDS_END;
    }
    used += (size_t)n;
    char *start = line, *end;
    while ((end = memchr(start, '\n', used - (size_t)(start - line)))) {
        *end = '\0';
        if (!strcmp(start, "quit")) {
            return COMMANDS_QUIT;
        }
        // Colours asked for before the first configure are dropped, since there are no buffers to
        // paint yet; "quit" works at any time.
        if (configured) {
            char *rest;
            unsigned long colour = strtoul(start + 1, &rest, 16);
            // Taken as a colour only when the hex digits end exactly at the seventh character,
            // which is also the end of the line: "#ff8000" passes, "#ff80" does not and gives the
            // next computed colour.
            if (start[0] == '#' && rest - start == 7 && *rest == '\0') {
                paint_colour((uint32_t)colour);
            } else {
                next_colour();
            }
        }
        start = end + 1;
    }
    // Moves the unfinished tail to the front. The regions can overlap, hence memmove.
    used -= (size_t)(start - line);
    memmove(line, start, used);
    if (used == sizeof line - 1) {
        used = 0;  // an over-long line is dropped, not taken as a command
    }
    return COMMANDS_MORE;
}

static void usage(void)
{
    fprintf(stderr, "usage: wayland_test_client [--continuous] [--log FILE] [--seconds N]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    long seconds = 600;
    const char *log_path = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--continuous")) {
            continuous = 1;
        } else if (!strcmp(argv[i], "--log") && i + 1 < argc) {
            log_path = argv[++i];
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            char *end;
            seconds = strtol(argv[++i], &end, 10);
            // "10s" leaves an unread "s" and is refused, as are zero and negative values. An
            // option without its value falls through to usage() as well.
            if (*end || seconds <= 0) {
                usage();
            }
        } else {
            usage();
        }
    }
    out = stdout;
    if (log_path && !(out = fopen(log_path, "w"))) {
        perror("wayland_test_client: log");
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked signals stay pending and are read from signal_fd in the main loop. Unblocked,
    // SIGUSR1 would end the process by default instead of changing the colour.
    sigprocmask(SIG_BLOCK, &signals, NULL);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wayland_test_client: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &reg_listener, NULL);
    // Waits until the compositor has announced its globals, so the check below sees all that could
    // be bound.
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base) {
        fprintf(stderr, "wayland_test_client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    make_pointer_surface();
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface *xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xs, &xs_listener, NULL);
    toplevel = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(toplevel, &tl_listener, NULL);
    xdg_toplevel_set_title(toplevel, "wayland_test_client");
    xdg_toplevel_set_fullscreen(toplevel, NULL);
    // This commit carries no buffer on purpose: it asks for the first configure, and xdg-shell
    // forbids attaching a buffer before that. Painting therefore begins in surface_configure().
    wl_surface_commit(surface);

    long long deadline = now_us() + seconds * 1000000LL;
    int stdin_open = 1;
    while (!closed && now_us() < deadline) {
        // Requests queued by the handlers have to leave before the wait, or the compositor would
        // have nothing to answer.
        wl_display_flush(display);
        // Built anew each round, so revents is 0 if poll() is interrupted. poll() skips a negative
        // descriptor, which is how a closed stdin stops waking the loop.
        struct pollfd fds[3] = {{wl_display_get_fd(display), POLLIN, 0},
                                {signal_fd, POLLIN, 0},
                                {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        // A change that found both buffers busy is retried soon: a release is on its way.
        int timeout = change_pending ? 5 : 200;
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            break;
        }
        // Called only when data is waiting, as this call would otherwise block and hold up
        // signals, commands and the deadline.
        if ((fds[0].revents & POLLIN) && wl_display_dispatch(display) < 0) {
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
        wl_display_dispatch_pending(display);
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo info;
            // Equal signals that are pending together merge, so several quick SIGUSR1 may change
            // the colour once.
            if (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
                if (info.ssi_signo != SIGUSR1) {
                    break;
                }
                if (configured) {
                    next_colour();
                }
            }
        }
        // A closed pipe may report POLLHUP alone, so that leads to a read too, which then finds
        // the end of input.
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            int commands = read_commands();
            if (commands == COMMANDS_QUIT) {
                break;
            }
            // The end of input leaves the client running: tests may start it with stdin closed.
            stdin_open = commands == COMMANDS_MORE;
        }
        // Comes after the dispatch above, so a buffer released in this round can be used at once.
        if (change_pending && configured) {
            change_pending = !draw();
        }
    }
    wl_display_disconnect(display);
    return 0;
}
