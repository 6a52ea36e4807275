#include "tests/e2e/e2e_programs.h"

#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_master_api.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zembra::test {

namespace {

// In the calling thread's namespace.
bool bringLoopbackUp()
{
    // The socket only carries the ioctl calls. It belongs to the namespace the thread is in when
    // it is made, so the thread must have entered the new namespace, whose loopback starts down,
    // before this runs.
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that IFF_UP is added to them instead of replacing them.
    // The comma expression sets the bit only after that read has succeeded.
    const bool up = socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(socket, SIOCSIFFLAGS, &request) == 0);
    if (socket >= 0) {
        ::close(socket);
    }
    return up;
}

// Reads errno, so it has to be called right after the failed unshare, before another system call
// can change it.
QString cannotCreateNamespace()
{
    return QStringLiteral("cannot create a network namespace (needs root): ") + QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

// Moves the calling thread only. Threads and processes it starts later inherit the namespace,
// while threads that already run stay where they were, so call it before anything that uses the
// network. An empty text means success.
QString enterOwnNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return cannotCreateNamespace();
    }
    return bringLoopbackUp() ? QString() : QStringLiteral("the namespace's loopback does not come up");
}

// The programs under test carry their backend address and package in the build, so the backend
// takes these on instead of choosing its own. Packages already in `config` are replaced, and it
// needs at least one tenant, as the package belongs to the first.
std::unique_ptr<BackendProcess> startBuildBackend(BackendConfig config)
{
    const QUrl address(QString::fromUtf8(build_settings::apiBaseUrl));
    config.packages = {{.id = QString::fromUtf8(build_settings::deploymentPackageId),
                        .token = QString::fromUtf8(build_settings::deploymentPackageToken),
                        .tenantId = config.tenants.front().id}};
    // The address in the build has to name its port explicitly: without one QUrl gives -1, which
    // would turn into 65535 here.
    config.port = quint16(address.port());
    return BackendProcess::start(config);
}

QProcessEnvironment desktopEnvironment(const QString& home, const QString& busAddress, const QString& display)
{
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    // The runtime folder is expected to be open to its owner alone (mode 0700); programs that keep
    // sockets there may refuse it otherwise.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Qt programs show their widgets on the session's accessibility bus once something starts it
    // (a screen reader, or a test's test::AccessibilityTree).
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // Services that the bus starts on demand inherit the environment of the bus, not of the
    // program that asked for them. They are told here, which needs a bus that already runs at this
    // address.
    setActivationEnvironment(busAddress, environment);
    return environment;
}

QString unlockKeyring(const QProcessEnvironment& environment, bool replacing)
{
    QProcess keyring;
    keyring.setProcessEnvironment(environment);
    keyring.start(QStringLiteral("sh"),
                  {QStringLiteral("-c"), QStringLiteral("printf %s pw | gnome-keyring-daemon %1--unlock --components=secrets >/dev/null")
                                             .arg(replacing ? QStringLiteral("--replace ") : QString())});
    if (!keyring.waitForFinished(20000) || keyring.exitCode() != 0) {
        return QStringLiteral("gnome-keyring-daemon failed: ") + QString::fromLocal8Bit(keyring.readAllStandardError());
    }
    return {};
}

E2eProgram::E2eProgram()
{
    // Both output channels arrive as one stream, so output() holds errors too, in between the
    // lines they belong to.
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

E2eProgram::~E2eProgram()
{
    if (running()) {
        // Asks before it kills, so that the program can end in its own way. A program that ignores
        // both waits holds the test for at most 8 seconds.
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
}

bool E2eProgram::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    // The environment is taken over at the start of the process, as is the namespace set by
    // ReceiverNetwork::join(), so both have to be in place before the next line.
    _process.setProcessEnvironment(environment);
    _process.start(program, arguments);
    return _process.waitForStarted(10000);
}

QString E2eProgram::output()
{
    // Reading drains the pipe, so the bytes are kept in `_output` and decoded as a whole each
    // time. A multi-byte character cut in two by a read comes out right once its rest has arrived.
    _output += _process.readAll();
    return QString::fromUtf8(_output);
}

bool E2eProgram::waitForOutput(const QString& text, std::chrono::milliseconds limit)
{
    // Searches everything since the program started, so text printed before this call counts as
    // well.
    return waitUntil([&] { return output().contains(text); }, limit);
}

bool E2eProgram::waitForExit(std::chrono::milliseconds limit)
{
    const bool ended = waitUntil([&] { return !running(); }, limit);
    // Takes in what the program wrote last, between the final poll and its end.
    output();
    return ended;
}

// Gives a null image when the display does not open or the picture cannot be taken.
QImage grabScreen(const QString& name)
{
    Display* display = XOpenDisplay(name.toLatin1().constData());
    if (!display) {
        return {};
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* shot = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
    QImage image;
    if (shot) {
        image = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < attributes.width; ++x) {
                // XGetPixel hides the byte order and depth of the image. The value is taken as
                // red, green and blue bytes, and the top byte is filled because Format_RGB32
                // expects it so: 0x204060 becomes 0xff204060.
                line[x] = QRgb(XGetPixel(shot, x, y)) | 0xff000000u;
            }
        }
        XDestroyImage(shot);
    }
    XCloseDisplay(display);
    return image;
}

// The result bounds every matching pixel, not one connected patch: matches at (2,3) and (10,8)
// give a rectangle at (2,3), 9 wide and 6 high. Fewer than `minimumPixels` matches count as strays
// and give a null rectangle.
QRect areaOfColor(const QImage& image, QColor color, int minimumPixels)
{
    QRect area;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (nearColor(QColor(line[x]), color)) {
                // Uniting with the null rectangle it starts from gives the pixel itself, so the
                // first match needs no special case.
                area |= QRect(x, y, 1, 1);
                ++count;
            }
        }
    }
    return count >= minimumPixels ? area : QRect();
}

bool nearColor(QColor a, QColor b)
{
    // Each channel may differ by up to 39, which leaves room for lossy video: 200 matches 239 but
    // not 240. Alpha is not compared.
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

namespace {

using namespace std::chrono_literals;

// Xlib's default handler ends the process; a window may go while it is looked at.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

QString titleOf(Display* display, Window window)
{
    // Only the UTF-8 title property is read. A window that sets just the older WM_NAME has an
    // empty title here.
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString title;
    // The length is counted in 32-bit units, so up to 4096 bytes of title are read. A window
    // without the property leaves `data` null.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    return title;
}

// The shown top-level window titled `title…`, with its bounds on the root; the topmost when several.
std::optional<std::pair<Window, QRect>> findShownWindow(Display* display, const QString& title)
{
    // The handler is shared by the whole process, so it is swapped only for the span of the look
    // and put back after it.
    XErrorHandler previous = XSetErrorHandler(ignoreXErrors);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<std::pair<Window, QRect>> found;
    // Only direct children of the root are looked at. A window manager that wraps windows in
    // frames of its own would hide the titles from this search.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        // The server lists children from bottom to top, so counting down finds the topmost first:
        // with 3 children the order is 2, 1, 0. With none the loop does not run, although `i` is
        // unsigned.
        for (unsigned int i = count; i-- > 0 && !found;) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                titleOf(display, children[i]).startsWith(title)) {
                // These coordinates are relative to the parent. As the parent is the root, they
                // are screen positions and can be clicked as they are.
                found = std::pair{children[i], QRect(attributes.x, attributes.y, attributes.width, attributes.height)};
            }
        }
    }
    if (children) {
        XFree(children);
    }
    // Makes the server report errors still under way while they are ignored; one that came after
    // the next line would reach the default handler.
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

QString sha256Hex(QCryptographicHash& hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

// The display is null when it cannot be opened. The methods that send events need an open one.
XHand::XHand(const QString& display) : _display(XOpenDisplay(display.toLatin1().constData())) {}

XHand::~XHand()
{
    if (_display) {
        XCloseDisplay(_display);
    }
}

void XHand::move(QPoint point)
{
    // The last argument of the XTest calls is a delay in milliseconds, and CurrentTime is 0, so
    // the event happens at once.
    XTestFakeMotionEvent(_display, 0, point.x(), point.y(), CurrentTime);
    // Returns only after the server has handled the event, so a look through another connection
    // sees its effect on the server.
    XSync(_display, False);
}

// Acts wherever the pointer is. By X convention 1 is the left button, and 4 and 5 are the wheel.
void XHand::button(unsigned button)
{
    XTestFakeButtonEvent(_display, button, True, CurrentTime);
    XTestFakeButtonEvent(_display, button, False, CurrentTime);
    XSync(_display, False);
}

void XHand::click(QPoint point)
{
    // A move first, so that the toolkit sees the pointer enter before the press.
    move(point + QPoint(1, 0));
    // If the pointer already rests on the point, the detour by one pixel is what makes it move at
    // all.
    move(point);
    button(1);
}

void XHand::key(unsigned long symbol)
{
    // The key is sent without modifiers, so this suits symbols on the plain level of a key, such
    // as End or Return.
    const KeyCode code = XKeysymToKeycode(_display, KeySym(symbol));
    XTestFakeKeyEvent(_display, code, True, CurrentTime);
    XTestFakeKeyEvent(_display, code, False, CurrentTime);
    XSync(_display, False);
}

void XHand::type(const QString& text)
{
    const KeyCode shift = XKeysymToKeycode(_display, XK_Shift_L);
    for (const QChar character : text) {
        // Printable Latin-1 keysyms are their code points.
        const KeySym symbol = KeySym(character.unicode());
        const KeyCode code = XKeysymToKeycode(_display, symbol);
        // A character the keyboard has no key for is left out, so what arrives can be shorter than
        // `text`.
        if (code == 0) {
            continue;
        }
        int perCode = 0;
        KeySym* symbols = XGetKeyboardMapping(_display, code, 1, &perCode);
        // The first two symbols of a key are its plain and its shifted one. For 'A' the key holds
        // 'a' then 'A', so Shift is pressed around it; for 'a' the first symbol already fits.
        const bool shifted = symbols && perCode > 1 && symbols[0] != symbol && symbols[1] == symbol;
        if (symbols) {
            XFree(symbols);
        }
        if (shifted) {
            XTestFakeKeyEvent(_display, shift, True, CurrentTime);
        }
        XTestFakeKeyEvent(_display, code, True, CurrentTime);
        XTestFakeKeyEvent(_display, code, False, CurrentTime);
        if (shifted) {
            XTestFakeKeyEvent(_display, shift, False, CurrentTime);
        }
    }
    // One round trip for the whole text; the events keep their order without a sync for each.
    XSync(_display, False);
}

bool XHand::focusWindow(const QString& title)
{
    const std::optional<std::pair<Window, QRect>> window = findShownWindow(_display, title);
    if (!window) {
        return false;
    }
    // The window may close between the search and these requests, and focusing a window that is no
    // longer shown is an X error.
    XErrorHandler previous = XSetErrorHandler(ignoreXErrors);
    XRaiseWindow(_display, window->first);
    // The focus is set directly, so this also works on a display where no window manager hands it
    // out.
    XSetInputFocus(_display, window->first, RevertToPointerRoot, CurrentTime);
    XSync(_display, False);
    XSetErrorHandler(previous);
    return true;
}

// Opens a connection of its own for each look. Nothing comes back both when the display does not
// open and when no shown window fits, and waitForWindowGone() takes either as gone.
std::optional<QRect> shownWindow(const QString& name, const QString& title)
{
    Display* display = XOpenDisplay(name.toLatin1().constData());
    if (!display) {
        return std::nullopt;
    }
    const std::optional<std::pair<Window, QRect>> window = findShownWindow(display, title);
    XCloseDisplay(display);
    return window ? std::optional<QRect>(window->second) : std::nullopt;
}

std::optional<unsigned long> shownWindowId(Display* display, const QString& title)
{
    const std::optional<std::pair<Window, QRect>> window = findShownWindow(display, title);
    return window ? std::optional<unsigned long>(window->first) : std::nullopt;
}

bool waitForWindow(const QString& display, const QString& title, std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            if (shownWindow(display, title)) {
                return true;
            }
            // Paces the polling, as each look costs a new connection to the display.
            spin(100ms);
            return false;
        },
        limit);
}

bool waitForWindowGone(const QString& display, const QString& title, std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            if (!shownWindow(display, title)) {
                return true;
            }
            spin(100ms);
            return false;
        },
        limit);
}

bool answerFileDialog(XHand& hand, const QString& display, const QString& title, const QString& path,
                      std::chrono::milliseconds limit)
{
    // The limit applies to the wait for the dialog and then again to answering it, so the call can
    // take about twice as long.
    if (!waitForWindow(display, title, limit)) {
        return false;
    }
    // The dialog lays itself out and reads its first folder before it takes keys.
    spin(500ms);
    // The name field has the focus when the dialog opens. Its completer may take an Enter, or
    // the dialog may go into the typed folder and empty the field: then the path is typed again.
    return waitUntil(
        [&] {
            // The focus is set again in each round, because a completer's popup or another window
            // may have taken it.
            hand.focusWindow(title);
            spin(200ms);
            hand.key(XK_End);
            // Clears the field from its end. The extra 40 cover text that is longer than the path:
            // for a path of 20 characters BackSpace is pressed 60 times, and presses on an empty
            // field do nothing.
            for (int i = 0; i < path.size() + 40; ++i) {
                hand.key(XK_BackSpace);
            }
            hand.type(path);
            spin(300ms);
            hand.key(XK_Return);
            // If the dialog is still there after 3 seconds, the round counts as failed and the
            // path is typed again.
            return waitForWindowGone(display, title, 3s);
        },
        limit);
}

bool acceptReceiverQuestion(XHand& hand, const QString& display, const QString& title, std::chrono::milliseconds limit)
{
    if (!waitForWindow(display, title, limit)) {
        return false;
    }
    return waitUntil(
        [&] {
            // The place is read again before each click. For a 400 by 200 dialog at (100,100) the
            // bottom-right pixel is (499,299), so the click lands at (465,275).
            const std::optional<QRect> dialog = shownWindow(display, title);
            // A dialog that closed late, after the previous round stopped waiting, counts as
            // accepted.
            if (!dialog) {
                return true;
            }
            // Inside the filled button: the dialog's bottom-right margins are 24 and 16.
            hand.click(dialog->bottomRight() - QPoint(24 + 10, 16 + 8));
            return waitForWindowGone(display, title, 2s);
        },
        limit);
}

QString consoleAnswer(E2eProgram& console, const QString& question)
{
    // The answer is searched from here on, so an earlier answer to the same question is not taken
    // for the new one.
    const qsizetype seen = console.output().size();
    console.process().write((question + QLatin1Char('\n')).toUtf8());
    QString answer;
    waitUntil(
        [&] {
            const QString output = console.output();
            // The console repeats the question in front of its answer on one line: "where Accetta"
            // may bring "where Accetta 10 20 80 24", from which "10 20 80 24" is kept. The line
            // end is awaited so that half an answer is not taken.
            const qsizetype at = output.indexOf(question, seen);
            const qsizetype end = at < 0 ? -1 : output.indexOf(u'\n', at);
            if (end < 0) {
                return false;
            }
            answer = output.mid(at + question.size(), end - at - question.size()).trimmed();
            return true;
        },
        10s);
    // Empty when no answer came within 10 seconds, and also when the console had nothing to say.
    return answer;
}

std::optional<QRect> consoleWhere(E2eProgram& console, const QString& name)
{
    const QStringList numbers = consoleAnswer(console, QStringLiteral("where ") + name).split(u' ', Qt::SkipEmptyParts);
    // An answer is a place only if it has exactly four parts: x, y, width and height. The click
    // helpers use them directly as screen positions.
    if (numbers.size() != 4) {
        return std::nullopt;
    }
    return QRect(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt());
}

namespace {

// The place of `name` once two answers in a row agree (a sliding panel or a popping menu moves it);
// `whileMissing` runs each time it is not shown.
std::optional<QRect> settledPlace(E2eProgram& console, const QString& name, std::chrono::milliseconds limit,
                                  const std::function<void()>& whileMissing)
{
    std::optional<QRect> last;
    std::optional<QRect> settled;
    waitUntil(
        [&] {
            const std::optional<QRect> place = consoleWhere(console, name);
            // A first sighting never matches, as `last` is still empty. The answers none, A, B, B
            // settle on the fourth.
            if (place && last == place) {
                settled = place;
                return true;
            }
            // A missing answer is remembered too, so two equal places with a gap between them do
            // not count as settled.
            last = place;
            // Callers that have nothing to do in this case pass an empty function, which tests as
            // false.
            if (!place && whileMissing) {
                whileMissing();
            }
            spin(150ms);
            return false;
        },
        limit);
    return settled;
}

}  // namespace

bool consoleClick(E2eProgram& console, XHand& hand, const QString& name, std::chrono::milliseconds limit)
{
    // Waiting for the place to settle keeps the click from landing where a moving button used to
    // be.
    const std::optional<QRect> place = settledPlace(console, name, limit, {});
    if (place) {
        hand.click(place->center());
    }
    return place.has_value();
}

std::optional<QRect> consoleToolbarWhere(E2eProgram& console, XHand& hand, const QString& name, std::chrono::milliseconds limit)
{
    return settledPlace(console, name, limit, [&] {
        // A collapsed toolbar does not report its buttons. The toggle that opens it is clicked
        // only if it is itself shown, and again in a later round if the button is still missing.
        if (const std::optional<QRect> toggle = consoleWhere(console, QStringLiteral("Mostra controlli"))) {
            hand.click(toggle->center());
            spin(300ms);
        }
    });
}

bool consoleToolbarClick(E2eProgram& console, XHand& hand, const QString& name, std::chrono::milliseconds limit)
{
    const std::optional<QRect> place = consoleToolbarWhere(console, hand, name, limit);
    if (place) {
        hand.click(place->center());
    }
    return place.has_value();
}

// Returns the hash of what was written, to be compared with fileSha256() of the received copy.
// Both give an empty text on failure, so a comparison should also check that the text is not
// empty.
QString writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        // The last piece is cut to what is left: 2.5 MiB are written as 1, 1 and 0.5 MiB. The
        // block is filled whole each time, as 262144 numbers of 4 bytes.
        const qint64 length = std::min<qint64>(left, block.size());
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const QByteArray piece = block.left(length);
        if (file.write(piece) != length) {
            return {};
        }
        hash.addData(piece);
        left -= length;
    }
    // QFile buffers its writes, so a full disk may show only here. A size of 0 makes an empty file
    // and the hash of no data.
    return file.flush() ? sha256Hex(hash) : QString();
}

QString fileSha256(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Read through the device in pieces, so a large file is not held in memory.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return {};
    }
    return sha256Hex(hash);
}

QStringList partFilesUnder(const QString& folder)
{
    QStringList parts;
    // Hidden entries are asked for explicitly, since QDirIterator leaves out names that begin with
    // a dot otherwise.
    QDirIterator files(folder, {QStringLiteral("*.zembra-part")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        parts.push_back(files.next());
    }
    return parts;
}

namespace {

// Runs the steps in order; the first that fails is named on stderr, so that a log says which
// prompt never came or never closed.
bool allSteps(std::initializer_list<std::pair<const char*, std::function<bool()>>> steps)
{
    // Later prompts appear only after earlier ones are answered, so going on after a failure would
    // just wait out more limits.
    for (const auto& [name, step] : steps) {
        if (!step()) {
            std::fprintf(stderr, "file prompt step failed: %s\n", name);
            return false;
        }
    }
    return true;
}

}  // namespace

// The console chooses the file before the receiver is asked. Each step has the whole limit to
// itself. True means that the last dialog has closed, not that the file has arrived: waitForFile()
// tells that.
bool sendFileFromConsole(const SupportPrograms& programs, const QString& file, const QString& receiverFolder,
                         std::chrono::milliseconds limit)
{
    const SupportPrograms& p = programs;
    return allSteps({
        {"console: Invia file al dispositivo remoto",
         [&] { return consoleToolbarClick(p.console, p.consoleHand, QStringLiteral("Invia file al dispositivo remoto"), limit); }},
        {"console: Seleziona un file da inviare",
         [&] { return answerFileDialog(p.consoleHand, p.consoleDisplay, QStringLiteral("Seleziona un file da inviare"), file, limit); }},
        {"receiver: File in arrivo",
         [&] { return acceptReceiverQuestion(p.receiverHand, p.receiverDisplay, QStringLiteral("File in arrivo"), limit); }},
        {"receiver: Scegli dove salvare il file ricevuto",
         [&] {
             return answerFileDialog(p.receiverHand, p.receiverDisplay, QStringLiteral("Scegli dove salvare il file ricevuto"),
                                     receiverFolder, limit);
         }},
    });
}

// The receiver agrees and chooses the file first; only then does the console get its own question
// and choose a folder. As in the other direction, the limit counts for each step.
bool sendFileFromReceiver(const SupportPrograms& programs, const QString& file, const QString& consoleFolder,
                          std::chrono::milliseconds limit)
{
    const SupportPrograms& p = programs;
    return allSteps({
        {"console: Ricevi file dal dispositivo remoto",
         [&] { return consoleToolbarClick(p.console, p.consoleHand, QStringLiteral("Ricevi file dal dispositivo remoto"), limit); }},
        {"receiver: Richiesta invio file",
         [&] { return acceptReceiverQuestion(p.receiverHand, p.receiverDisplay, QStringLiteral("Richiesta invio file"), limit); }},
        {"receiver: Seleziona un file da inviare al tecnico",
         [&] {
             return answerFileDialog(p.receiverHand, p.receiverDisplay, QStringLiteral("Seleziona un file da inviare al tecnico"),
                                     file, limit);
         }},
        {"console: File dal dispositivo remoto",
         [&] {
             // The button is looked up only once its window is shown. The console can report where
             // it is, so it is clicked by name and not by its distance from the dialog's corner.
             return waitForWindow(p.consoleDisplay, QStringLiteral("File dal dispositivo remoto"), limit) &&
                    consoleClick(p.console, p.consoleHand, QStringLiteral("Accetta"), limit);
         }},
        {"console: Scegli dove salvare il file ricevuto",
         [&] {
             return answerFileDialog(p.consoleHand, p.consoleDisplay, QStringLiteral("Scegli dove salvare il file ricevuto"),
                                     consoleFolder, limit);
         }},
    });
}

bool waitForFile(const QString& path, qint64 size, std::chrono::milliseconds limit)
{
    const QString folder = QFileInfo(path).absolutePath();
    return waitUntil(
        [&] {
            // QFileInfo gives size 0 for a missing file, so existence is checked as well. The full
            // size alone is not enough: a part file left anywhere under the folder, even from
            // another transfer, means that receiving has not finished.
            if (QFileInfo(path).size() == size && QFileInfo::exists(path) && partFilesUnder(folder).isEmpty()) {
                return true;
            }
            spin(200ms);
            return false;
        },
        limit);
}

// Written on the relay's thread and read on the test's, so `answers` is touched only under the
// mutex. The connection handlers hold it by shared pointer and so keep it alive.
struct RecordingRelay::Shared {
    mutable QMutex mutex;
    QByteArray answers;
};

RecordingRelay::RecordingRelay(quint16 port)
    : _shared(std::make_shared<Shared>()), _thread(std::make_unique<QThread>()), _context(new QObject)
{
    _context->moveToThread(_thread.get());
    _thread->start();
    const std::shared_ptr<Shared> shared = _shared;
    // Sockets work on the thread they are made on, so the server is created by a call that runs on
    // the relay's thread. The call blocks, so `_port` is set before the constructor returns.
    QMetaObject::invokeMethod(
        _context,
        [this, shared, port] {
            auto* server = new QTcpServer(_context);
            QObject::connect(server, &QTcpServer::newConnection, server, [server, shared, port] {
                // One signal may stand for several waiting connections, so all of them are taken.
                while (QTcpSocket* client = server->nextPendingConnection()) {
                    // Owned by the client socket, so deleting the client on disconnect also ends
                    // its upstream connection.
                    auto* upstream = new QTcpSocket(client);
                    QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
                    QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream, shared] {
                        const QByteArray answer = upstream->readAll();
                        {
                            // Recorded before it is passed on: a program that has received an
                            // answer through the relay can count on finding it in answers(). The
                            // lock is released before the write.
                            const QMutexLocker lock(&shared->mutex);
                            shared->answers += answer;
                        }
                        client->write(answer);
                    });
                    // A backend that closes or refuses the connection closes the client's too.
                    // disconnectFromHost() first sends what is still waiting to be written.
                    QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                    QObject::connect(upstream, &QTcpSocket::errorOccurred, client, &QTcpSocket::disconnectFromHost);
                    QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                    // Written once connected: a connecting socket keeps what it is given.
                    upstream->connectToHost(QHostAddress::LocalHost, port);
                    // Passes on what the client sent before its readyRead handler was connected,
                    // for which no signal may come again.
                    upstream->write(client->readAll());
                }
            });
            // Port 0 lets the system pick a free one, so several relays can run side by side.
            if (server->listen(QHostAddress::LocalHost, 0)) {
                _port = server->serverPort();
            }
        },
        Qt::BlockingQueuedConnection);
}

RecordingRelay::~RecordingRelay()
{
    // Deleted on its thread as that finishes.
    _context->deleteLater();
    _thread->quit();
    // A QThread must not be destroyed while it runs, so the destructor waits until the event loop
    // has ended.
    _thread->wait();
}

QByteArray RecordingRelay::answers() const
{
    const QMutexLocker lock(&_shared->mutex);
    return _shared->answers;
}

QStringList RecordingRelay::valuesOf(const QStringList& keys) const
{
    // Searches the recorded bytes as text, HTTP headers included, without parsing JSON. The keys
    // go into the pattern as they are, so they must be plain names. With the keys id and name,
    // `"id": "a1"` gives a1; empty values and values with a backslash do not match.
    const QRegularExpression pair(QStringLiteral(R"re("(%1)"\s*:\s*"([^"\\]+)")re").arg(keys.join(u'|')));
    QStringList values;
    const QString text = QString::fromUtf8(answers());
    for (auto match = pair.globalMatch(text); match.hasNext();) {
        const QString value = match.next().captured(2);
        // Keeps the order of first appearance, with each value once.
        if (!values.contains(value)) {
            values.push_back(value);
        }
    }
    return values;
}

QString runNft(const QString& rules)
{
    return runProgram(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8());
}

void setActivationEnvironment(const QString& busAddress, const QProcessEnvironment& environment)
{
    // Qt keeps bus connections by name, so a fresh name avoids getting one that was opened for
    // another bus.
    const QString name = QStringLiteral("activation-environment-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // The inner block lets this object go before the connection is closed by name below.
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
        // Qt can put a map of strings into a message only after the type has been registered.
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QMap<QString, QString> variables;
        for (const QString& key : {QStringLiteral("HOME"), QStringLiteral("DISPLAY"), QStringLiteral("XDG_RUNTIME_DIR"),
                                   QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_DATA_HOME"), QStringLiteral("XDG_CACHE_HOME")}) {
            variables.insert(key, environment.value(key));
        }
        QDBusMessage update = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                             QStringLiteral("org.freedesktop.DBus"),
                                                             QStringLiteral("UpdateActivationEnvironment"));
        update.setArguments({QVariant::fromValue(variables)});
        // Blocks, so the bus has dealt with the new variables before a program can cause a service
        // to start.
        bus.call(update, QDBus::Block, 10000);
    }
    QDBusConnection::disconnectFromBus(name);
}

NetworkNamespace::~NetworkNamespace()
{
    if (_handle >= 0) {
        ::close(_handle);
    }
}

QString NetworkNamespace::create()
{
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        return QStringLiteral("this process's network namespace cannot be opened: ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        _unavailable = true;
        const QString why = cannotCreateNamespace();
        ::close(own);
        return why;
    }
    // Set up from inside while this thread is there; its programs join it later by this handle.
    _handle = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const bool loopback = bringLoopbackUp();
    // Packets to 127.0.0.1 that a DNAT sends out of a link leave with a loopback source first.
    QFile localnet(QStringLiteral("/proc/sys/net/ipv4/conf/all/route_localnet"));
    const bool routed = localnet.open(QIODevice::WriteOnly) && localnet.write("1") == 1;
    localnet.close();
    const bool back = ::setns(own, CLONE_NEWNET) == 0;
    ::close(own);
    if (!back) {
        // Nothing of this process would run where it thinks it does.
        std::fprintf(stderr, "cannot return to the test's network namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    if (_handle < 0 || !loopback || !routed) {
        return QStringLiteral("a network namespace cannot be set up");
    }
    return {};
}

QString NetworkNamespace::path() const
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(_handle);
}

void NetworkNamespace::join(QProcess& process) const
{
    process.setChildProcessModifier([handle = _handle] {
        if (::setns(handle, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
    });
}

bool NetworkNamespace::holds(qint64 pid) const
{
    struct stat ours{};
    struct stat theirs{};
    return _handle >= 0 && ::fstat(_handle, &ours) == 0 &&
           ::stat(QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit().constData(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

QString NetworkNamespace::carryBackend(quint16 backendPort, const QString& backendAddress, const QString& link) const
{
    const QString rules = QStringLiteral("table ip zembra_backend {\n"
                                         "  chain output { type nat hook output priority -100; "
                                         "ip daddr 127.0.0.1 tcp dport %1 dnat to %2; }\n"
                                         "  chain postrouting { type nat hook postrouting priority 100; "
                                         "oifname \"%3\" ip saddr 127.0.0.0/8 masquerade; }\n"
                                         "}\n")
                              .arg(backendPort)
                              .arg(backendAddress, link);
    return runProgram(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8(), this);
}

QString runProgram(const QString& program, const QStringList& arguments, const QByteArray& input, const NetworkNamespace* space)
{
    QProcess process;
    if (space) {
        space->join(process);
    }
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return program + QStringLiteral(" is not installed");
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("%1 %2 failed (%3): %4")
            .arg(program, arguments.join(u' '))
            .arg(process.exitCode())
            .arg(QString::fromLocal8Bit(process.readAllStandardError()));
    }
    return {};
}

QString ReceiverNetwork::create(quint16 backendPort)
{
    _backendPort = backendPort;
    if (const QString made = _namespace.create(); !made.isEmpty()) {
        return made;
    }
    const QString test = QString::fromLatin1(_link.testSideLink);
    const QString program = QString::fromLatin1(_link.programSideLink);
    for (const auto& [arguments, inside] : std::initializer_list<std::pair<QStringList, bool>>{
             {{QStringLiteral("link"), QStringLiteral("add"), test, QStringLiteral("type"), QStringLiteral("veth"),
               QStringLiteral("peer"), QStringLiteral("name"), program, QStringLiteral("netns"), _namespace.path()},
              false},
             {{QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(_link.testSideAddress) + QStringLiteral("/30"),
               QStringLiteral("dev"), test},
              false},
             {{QStringLiteral("link"), QStringLiteral("set"), test, QStringLiteral("up")}, false},
             {{QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(_link.programSideAddress) + QStringLiteral("/30"),
               QStringLiteral("dev"), program},
              true},
             {{QStringLiteral("link"), QStringLiteral("set"), program, QStringLiteral("up")}, true},
             {{QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
               QString::fromLatin1(_link.testSideAddress)},
              true},
         }) {
        if (const QString failed = runProgram(QStringLiteral("ip"), arguments, {}, inside ? &_namespace : nullptr); !failed.isEmpty()) {
            return failed;
        }
    }
    if (backendPort == 0) {
        return {};
    }
    return _namespace.carryBackend(backendPort, QString::fromLatin1(_link.testSideAddress), program);
}

QString ReceiverNetwork::cut(bool drop, bool keepSignalling)
{
    const QStringList nft{QStringLiteral("-f"), QStringLiteral("-")};
    if (!drop) {
        return runProgram(QStringLiteral("nft"), nft, "delete table inet zembra_cut\n", &_namespace);
    }
    QString rules = QStringLiteral("add table inet zembra_cut\n"
                                   "add chain inet zembra_cut output { type filter hook output priority 0; }\n"
                                   "add chain inet zembra_cut input { type filter hook input priority 0; }\n");
    if (keepSignalling) {
        rules += QStringLiteral("add rule inet zembra_cut output ip daddr %1 tcp dport %2 accept\n"
                                "add rule inet zembra_cut input ip saddr %1 tcp sport %2 accept\n")
                     .arg(QString::fromLatin1(_link.testSideAddress))
                     .arg(_backendPort);
    }
    rules += QStringLiteral("add rule inet zembra_cut output oifname \"%1\" drop\n"
                            "add rule inet zembra_cut input iifname \"%1\" drop\n")
                 .arg(QString::fromLatin1(_link.programSideLink));
    return runProgram(QStringLiteral("nft"), nft, rules.toUtf8(), &_namespace);
}

QString ReceiverNetwork::onlyReach(const QString& address, const QList<quint16>& ports)
{
    QStringList listed;
    for (const quint16 port : ports) {
        listed << QString::number(port);
    }
    const QString rules = QStringLiteral("table inet zembra_only {\n"
                                         "  chain output { type filter hook output priority 0; policy drop;\n"
                                         "    oifname \"lo\" accept\n"
                                         "    ip daddr %1 tcp dport { %2 } accept\n"
                                         "    ct state established,related accept\n"
                                         "  }\n"
                                         "}\n")
                              .arg(address, listed.join(QStringLiteral(", ")));
    return runProgram(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8(), &_namespace);
}

std::optional<MasterDevice> waitForListedDevice(ZembraMasterApi& master, const QString& tenantId, const QString& deviceId,
                                                const std::function<bool(const MasterDevice&)>& condition,
                                                std::chrono::milliseconds limit)
{
    std::optional<MasterDevice> found;
    waitUntil(
        [&] {
            QList<MasterDevice> devices;
            try {
                devices = runTask(master.listDevices(tenantId));
            } catch (const std::exception& error) {
                // A failed listing is reported and treated as an empty list, so a backend that is
                // briefly unreachable costs one round and not the whole wait.
                std::fprintf(stderr, "listing devices failed: %s\n", error.what());
            }
            for (const MasterDevice& candidate : devices) {
                // An empty id accepts any device that meets the condition, which suits a device
                // whose id the test does not know yet.
                if ((deviceId.isEmpty() || candidate.deviceId == deviceId) && condition(candidate)) {
                    // A copy of the device as it was listed at that moment; later changes do not
                    // show in it.
                    found = candidate;
                    return true;
                }
            }
            spin(300ms);
            return false;
        },
        limit);
    return found;
}

}  // namespace zembra::test
