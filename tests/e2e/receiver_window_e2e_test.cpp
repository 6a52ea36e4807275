// The receiver program on an X server of its own: its window, its options and a clean exit.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <map>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Starts the receiver on a private Xvfb server and inspects it purely from outside, as an X client
// and through its process output. An event recorder is attached to the root window before the
// launch, so the first mapped geometry can be read after the window has been found by title. Size
// hints and window functions are then polled, since they may settle later. Finally a close request
// is sent, and the exit status and collected log are checked. No window manager runs there, so the
// program's window stays a direct child of the root.
const QString windowTitle = QStringLiteral("Zembra - Ricevi assistenza");

// Xlib's default error handler exits the process; a window may vanish while it is inspected.
int ignoreXErrors(Display*, XErrorEvent*)
{
    // Returning lets the program go on; the failed Xlib call then reports the error through its
    // own return value, which the helpers below check.
    return 0;
}

// Xvfb picks a free display itself and tells us which (-displayfd), so parallel tests never collide.
class VirtualDisplay {
public:
    // Any failure to start leaves the name empty, and the test takes that as its sign to skip.
    VirtualDisplay()
    {
        // Descriptor 1 is standard output, so the chosen number arrives through QProcess. The
        // screen size given here is the base of the centring checks in the test.
        _server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        if (!_server.waitForStarted(5000)) {
            return;
        }
        // Waits up to 100 x 100 ms for a whole line, since a partial read could turn display 12
        // into display 1.
        for (int i = 0; i < 100 && !_server.canReadLine(); ++i) {
            _server.waitForReadyRead(100);
        }
        const QString number = QString::fromUtf8(_server.readLine()).trimmed();
        if (!number.isEmpty()) {
            _name = QLatin1Char(':') + number;
        }
    }

    ~VirtualDisplay()
    {
        _server.terminate();
        if (!_server.waitForFinished(5000)) {
            _server.kill();
            _server.waitForFinished(2000);
        }
    }

    const QString& name() const { return _name; }

private:
    QProcess _server;
    QString _name;
};

// Gives nullopt when the window has no such property or has vanished in the meantime.
std::optional<QString> windowName(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
        return name;
    }
    return std::nullopt;
}

// Searches only the root's direct children and returns the first visible one whose title matches
// exactly. It never waits, so callers repeat it until the window appears.
std::optional<Window> findWindow(Display* display, const QString& title)
{
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        // Windows that are created but not yet mapped are passed over, so a hit means the map
        // event has already happened.
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            windowName(display, children[i]) == title) {
            found = children[i];
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// Where and how large each top-level window was when it was first mapped, from the root's
// structure events (in the server's order, so nothing is missed however fast the program is).
class FirstMaps {
public:
    // Has to be created before the program starts, because events from before the selection are
    // never delivered. XSync makes sure the server has the selection when the constructor returns.
    explicit FirstMaps(Display* display) : _display(display)
    {
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);
    }

    // Works through all events queued so far, keeping the results for later calls, then looks the
    // window up. Gives nullopt if it has not been mapped yet.
    std::optional<XRectangle> geometryOf(Window window)
    {
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            if (event.type == CreateNotify) {
                const XCreateWindowEvent& e = event.xcreatewindow;
                _current[e.window] = rectangle(e.x, e.y, e.width, e.height);
            } else if (event.type == ConfigureNotify) {
                const XConfigureEvent& e = event.xconfigure;
                _current[e.window] = rectangle(e.x, e.y, e.width, e.height);
            } else if (event.type == MapNotify && !_atFirstMap.contains(event.xmap.window)) {
                // Freezes the latest geometry at the first map. A window created at 0,0, moved to
                // 470,200 and then mapped is stored at 470,200, and later moves or maps change
                // nothing here.
                _atFirstMap[event.xmap.window] = _current[event.xmap.window];
            }
        }
        auto found = _atFirstMap.find(window);
        return found == _atFirstMap.end() ? std::nullopt : std::optional<XRectangle>(found->second);
    }

private:
    static XRectangle rectangle(int x, int y, int width, int height)
    {
        // XRectangle has 16-bit fields, which is ample for a 1920 x 1080 screen.
        return {short(x), short(y), (unsigned short)(width), (unsigned short)(height)};
    }

    Display* _display;
    // The last known geometry per window, updated by create and configure events.
    std::map<Window, XRectangle> _current;
    std::map<Window, XRectangle> _atFirstMap;
};

// The functions word of _MOTIF_WM_HINTS, when the window sets one.
std::optional<unsigned long> motifFunctions(Display* display, Window window)
{
    const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    // Xlib hands over 32-bit properties as an array of long, even where long has 64 bits, so the
    // words must not be read as 32-bit integers.
    const auto* words = reinterpret_cast<const unsigned long*>(data);
    std::optional<unsigned long> functions;
    constexpr unsigned long functionsFlag = 1;
    // The first word says which others are valid; without its functions bit the second word
    // carries no meaning.
    if (count >= 2 && (words[0] & functionsFlag)) {
        functions = words[1];
    }
    XFree(data);
    return functions;
}

TEST(ReceiverWindowE2E, OpensWithItsOptionsAndClosingEndsTheProgram)
{
    VirtualDisplay server;
    if (server.name().isEmpty()) {
        GTEST_SKIP() << "Xvfb could not start";
    }
    // Installed before any window is inspected; the handler applies to the whole process.
    XSetErrorHandler(ignoreXErrors);
    Display* display = XOpenDisplay(server.name().toUtf8().constData());
    ASSERT_NE(display, nullptr);
    // The recorder precedes the launch further down, so even the program's very first window is
    // seen.
    FirstMaps firstMaps(display);

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), server.name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    // No notification service: start-up reports it and goes on.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.path() + QStringLiteral("/no-bus"));
    QProcess receiver;
    receiver.setProcessEnvironment(environment);
    receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {});
    ASSERT_TRUE(receiver.waitForStarted(10000));

    std::optional<Window> window;
    // Tries for about 15 s, 300 rounds of 50 ms.
    for (int i = 0; i < 300 && !window; ++i) {
        window = findWindow(display, windowTitle);
        if (!window) {
            QThread::msleep(50);
        }
    }
    ASSERT_TRUE(window) << "no window titled " << windowTitle.toStdString() << "; stderr: "
                        << receiver.readAllStandardError().toStdString();

    // The window appears only once its options are applied: already centred at its own size.
    const std::optional<XRectangle> mapped = firstMaps.geometryOf(*window);
    ASSERT_TRUE(mapped);
    // (1920 - 980) / 2 = 470 and (1080 - 680) / 2 = 200. A window shown first and centred
    // afterwards would fail here, even though its final position were right.
    EXPECT_EQ(mapped->x, (1920 - 980) / 2);
    EXPECT_EQ(mapped->y, (1080 - 680) / 2);
    EXPECT_EQ(mapped->width, 980);
    EXPECT_EQ(mapped->height, 680);

    // The minimum size comes from the window options, possibly a moment after the window maps.
    XSizeHints hints{};
    long supplied = 0;
    // Repeats until the minimum size flag is set, for about 5 s. The assertion after the loop
    // tells success from running out of time.
    for (int i = 0; i < 100; ++i) {
        if (XGetWMNormalHints(display, *window, &hints, &supplied) && (hints.flags & PMinSize)) {
            break;
        }
        QThread::msleep(50);
    }
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 820);
    EXPECT_EQ(hints.min_height, 560);

    XWindowAttributes attributes;
    // Read afresh from the server, this shows that the window has kept its size and place since it
    // was mapped.
    ASSERT_TRUE(XGetWindowAttributes(display, *window, &attributes));
    EXPECT_EQ(attributes.width, 980);
    EXPECT_EQ(attributes.height, 680);
    // Centred on the 1920 x 1080 screen.
    EXPECT_EQ(attributes.x, (1920 - 980) / 2);
    EXPECT_EQ(attributes.y, (1080 - 680) / 2);

    // Bits of the Motif functions word: minimise is 8 and maximise is 16. A word of 46 (2 + 4 + 8
    // + 32) passes the checks below, while 62 still allows maximising.
    constexpr unsigned long minimizeFunction = 1UL << 3;
    constexpr unsigned long maximizeFunction = 1UL << 4;
    // The window becomes not maximisable when it is ready to show, a moment after its options.
    std::optional<unsigned long> functions;
    for (int i = 0; i < 100; ++i) {
        functions = motifFunctions(display, *window);
        // Hints that still allow maximising are not yet final, so polling goes on until that bit
        // is gone.
        if (functions && !(*functions & maximizeFunction)) {
            break;
        }
        QThread::msleep(50);
    }
    ASSERT_TRUE(functions) << "the window states what the window manager may do with it";
    EXPECT_TRUE(*functions & minimizeFunction);
    EXPECT_FALSE(*functions & maximizeFunction);

    // The receiver logs as it starts going online; on a loaded machine that can come after the
    // window is up, so wait for a first line before closing.
    QByteArray errors;
    QElapsedTimer waiting;
    waiting.start();
    // Each read empties the pipe's buffer, so the pieces are gathered in `errors` for the checks
    // at the end. Running out of time is not a failure here; the count of diagnostic lines
    // decides.
    while (!errors.contains("[Zembra][") && waiting.elapsed() < 20000) {
        receiver.waitForReadyRead(100);
        errors += receiver.readAllStandardError();
    }

    // Close it as a window manager does.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 selects the `l` array of the message data, which the next lines fill.
    close.xclient.format = 32;
    // This only asks the window to close. The program shuts down by its own path, which is what
    // the exit code then tests.
    close.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, *window, False, NoEventMask, &close);
    // XSendEvent merely queues the request; without the flush it could sit in this process while
    // the wait below runs out.
    XFlush(display);

    ASSERT_TRUE(receiver.waitForFinished(20000)) << "the program did not end after its window closed";
    EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver.exitCode(), 0);
    XCloseDisplay(display);

    // Adds what was written during shutdown, after the last read.
    errors += receiver.readAllStandardError();
    const QStringList lines = QString::fromUtf8(errors).split(QLatin1Char('\n'));
    // Matches a whole log line: a timestamp with three or six fractional digits, the program tag,
    // a lower-case category and a non-empty message.
    const QRegularExpression diagnostic(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.(\d{6}|\d{3}) \[Zembra\]\[[a-z-]+\] .+$)"));
    int diagnostics = 0;
    int notificationFailures = 0;
    for (const QString& line : lines) {
        diagnostics += diagnostic.match(line).hasMatch() ? 1 : 0;
        notificationFailures += line.startsWith(QStringLiteral("Notification initialization failed: ")) ? 1 : 0;
    }
    EXPECT_GE(diagnostics, 1) << lines.join(QLatin1Char('\n')).toStdString();
    // The bus address points to a socket that does not exist, so the failure must be reported, and
    // exactly once.
    EXPECT_EQ(notificationFailures, 1) << lines.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
