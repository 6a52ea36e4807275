#pragma once

#include "app/services/cloud/master_device.h"
#include "tests/support/backend_process.h"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Xlib's display, named without its header (whose macros would break the test framework's).
struct _XDisplay;

namespace zembra {
class ZembraMasterApi;
}

namespace zembra::test {

// Moves this process (and everything it starts from now on) into a network namespace of its own
// with only a loopback interface: the build's fixed backend address is then this test's alone,
// and every packet stays on it. Needs root (CI runs as root); empty on success, else why not.
QString enterOwnNetworkNamespace();

// The backend at the address the programs were built for, with the build's deployment package.
std::unique_ptr<BackendProcess> startBuildBackend(BackendConfig config = BackendConfig::standard());

// The environment of a person's desktop session: its own HOME (with the XDG folders inside),
// session bus and display.
QProcessEnvironment desktopEnvironment(const QString& home, const QString& busAddress, const QString& display);

// gnome-keyring on the session's bus, unlocked with a throwaway password: the receiver's keychain.
// `replacing` one that runs there already (locked). Empty on success, else what went wrong.
QString unlockKeyring(const QProcessEnvironment& environment, bool replacing = false);

// A program of the system as its user runs it. Everything it writes on either stream is kept,
// so that a test can wait for a line and search the whole log afterwards.
class E2eProgram {
public:
    E2eProgram();
    // Ends a program still running: SIGTERM, then SIGKILL.
    ~E2eProgram();
    E2eProgram(const E2eProgram&) = delete;
    E2eProgram& operator=(const E2eProgram&) = delete;

    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    // Both streams, in the order read.
    QString output();
    bool waitForOutput(const QString& text, std::chrono::milliseconds limit);
    bool waitForExit(std::chrono::milliseconds limit);
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QProcess& process() { return _process; }

private:
    QProcess _process;
    QByteArray _output;
};

// The root window of a display as it looks now; null when the display cannot be opened.
QImage grabScreen(const QString& display);

// The bounds of the pixels near `color`, empty when fewer than `minimumPixels` are.
QRect areaOfColor(const QImage& image, QColor color, int minimumPixels = 50);

// Whether two colours are within what video coding changes.
bool nearColor(QColor a, QColor b);

// ---- Working the programs' windows as their users do (X input, the console's stdin questions) ----

// A person's hand on a display: XTest pointer and keys, as if from the server's own devices.
class XHand {
public:
    explicit XHand(const QString& display);
    ~XHand();
    XHand(const XHand&) = delete;
    XHand& operator=(const XHand&) = delete;

    bool ready() const { return _display != nullptr; }
    void move(QPoint point);
    void button(unsigned button);
    void click(QPoint point);
    // KeySym values (X11/keysym.h); taken as unsigned long so that this header needs no Xlib.
    void key(unsigned long symbol);
    // Printable ASCII, with shift where the keymap needs it.
    void type(const QString& text);
    // Gives the keyboard focus to the top-level window whose title starts with `title`, as a
    // person clicking into it would; false when no such window is shown.
    bool focusWindow(const QString& title);

private:
    ::_XDisplay* _display;
};

// The bounds, on the root window, of the shown top-level window whose title starts with `title`
// (a program may add its own name to a dialog's title); none when there is none.
std::optional<QRect> shownWindow(const QString& display, const QString& title);
// Its X id, as the caller's own connection to the display sees it.
std::optional<unsigned long> shownWindowId(::_XDisplay* display, const QString& title);
// Waits until such a window shows (true) or until `limit` passes.
bool waitForWindow(const QString& display, const QString& title, std::chrono::milliseconds limit);
// Waits until no such window shows.
bool waitForWindowGone(const QString& display, const QString& title, std::chrono::milliseconds limit);

// Answers the toolkit's own file dialog titled `title` (a picker or a folder chooser) the way a
// person does: types the path into its name field and presses Enter, again while the dialog stays
// (its completer may take the first Enter). True once the dialog is gone.
bool answerFileDialog(XHand& hand, const QString& display, const QString& title, const QString& path,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// Presses the accepting button of one of the receiver's questions ("File in arrivo", "Richiesta
// invio file"): the filled button at the dialog's bottom right. True once the dialog is gone.
bool acceptReceiverQuestion(XHand& hand, const QString& display, const QString& title,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// The console test-support program's answer to one question on its stdin ("text NAME",
// "where NAME", …), without the question; empty when it gave none within 10 s.
QString consoleAnswer(E2eProgram& console, const QString& question);
// Where the console test-support program shows a clickable widget named `name` (object name,
// button or label text, tooltip, or an item of an open menu), in its display's root coordinates; none when
// nothing of that name is shown and enabled. Asked over its stdin ("where NAME").
std::optional<QRect> consoleWhere(E2eProgram& console, const QString& name);
// Clicks that widget once its place has settled; false when it never showed within `limit`.
bool consoleClick(E2eProgram& console, XHand& hand, const QString& name,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// The place of a widget of the remote view's toolbar, which hides itself: shows the controls first
// ("Mostra controlli") whenever the widget is not on screen; none when it never shows.
std::optional<QRect> consoleToolbarWhere(E2eProgram& console, XHand& hand, const QString& name,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));
// Clicks such a widget.
bool consoleToolbarClick(E2eProgram& console, XHand& hand, const QString& name,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A file of `size` bytes of no pattern a codec or a transfer could cheat on, written at `path`;
// its SHA-256 as lower-case hex, empty when it could not be written.
QString writeRandomFile(const QString& path, qint64 size);
// The SHA-256 of a file as lower-case hex; empty when it cannot be read.
QString fileSha256(const QString& path);
// The part files (".<id>.zembra-part") left anywhere under `folder`.
QStringList partFilesUnder(const QString& folder);

// The console sends `file` to the receiver through its toolbar and file picker; the receiver's
// person accepts "File in arrivo" and chooses `receiverFolder`. True once the console's picker and
// both receiver dialogs were answered; the caller then waits for the file (`waitForFile`).
struct SupportPrograms {
    E2eProgram& console;
    XHand& consoleHand;
    QString consoleDisplay;
    XHand& receiverHand;
    QString receiverDisplay;
};
bool sendFileFromConsole(const SupportPrograms& programs, const QString& file, const QString& receiverFolder,
                         std::chrono::milliseconds limit = std::chrono::seconds(90));
// The console asks for a file ("Ricevi file dal dispositivo remoto"); the receiver's person agrees
// and picks `file`; the technician accepts "File dal dispositivo remoto" and chooses `consoleFolder`.
bool sendFileFromReceiver(const SupportPrograms& programs, const QString& file, const QString& consoleFolder,
                          std::chrono::milliseconds limit = std::chrono::seconds(90));
// Waits until `path` exists with `size` bytes and no part file is left in its folder.
bool waitForFile(const QString& path, qint64 size, std::chrono::milliseconds limit = std::chrono::seconds(120));

// A TCP relay on 127.0.0.1, in a thread of its own, between a program and the backend's `port`:
// it keeps everything the backend answered, so that a test can name the secrets the program was
// handed (its tokens, its session's tokens and TURN credentials) and look for them in its logs.
class RecordingRelay {
public:
    explicit RecordingRelay(quint16 port);
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    // 0 when it could not listen.
    quint16 port() const { return _port; }
    QByteArray answers() const;
    // The text values of these JSON keys in the answers, each once.
    QStringList valuesOf(const QStringList& keys) const;

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<class QThread> _thread;
    // Owns the server and its connections, on the relay's thread.
    QObject* _context;
    quint16 _port = 0;
};

// Applies nftables rules (the text `nft -f` reads) in this process's namespace. Empty on success.
QString runNft(const QString& rules);

// Services the session's bus starts (the accessibility bus, the keyring) run in the session's own
// environment, as a desktop session's start-up arranges: its runtime folder, not the test's, so
// parallel sessions never share a socket.
void setActivationEnvironment(const QString& busAddress, const QProcessEnvironment& environment);

// A network namespace of this process's making, with its loopback up and 127.0.0.1 routable out
// of its links (for `carryBackend`), held by a handle; programs join it when they start.
class NetworkNamespace {
public:
    NetworkNamespace() = default;
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Needs root. Empty on success, else why not; `unavailable()` tells a missing right from a
    // broken set-up.
    QString create();
    bool unavailable() const { return _unavailable; }
    // The namespace as a path that `ip … netns` and other processes open.
    QString path() const;
    // Starts `process` inside from now on.
    void join(QProcess& process) const;
    // Whether the process runs inside.
    bool holds(qint64 pid) const;
    // The namespace's 127.0.0.1:`backendPort` carried out of `link` to `backendAddress` (DNAT):
    // its programs reach the build's fixed backend address, which must then listen on every
    // address ("--bind 0.0.0.0"). Empty on success.
    QString carryBackend(quint16 backendPort, const QString& backendAddress, const QString& link) const;

private:
    int _handle = -1;
    bool _unavailable = false;
};

// Runs `program` to its end, inside `space` (this process's namespace when none), with `input`
// on its stdin. Empty on success, else what failed.
QString runProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                   const NetworkNamespace* space = nullptr);

// The two ends of a veth pair: a /30 of its own, the test's side first.
struct NetworkLink {
    const char* testSideLink;
    const char* programSideLink;
    const char* testSideAddress;
    const char* programSideAddress;
};
inline constexpr NetworkLink receiverLink{"zt0", "zr0", "10.77.0.1", "10.77.0.2"};
inline constexpr NetworkLink consoleLink{"zt1", "zc1", "10.77.0.5", "10.77.0.6"};

// The receiver's own network namespace (or another program's), joined to this process's namespace
// by a veth pair: `testSideAddress` here, `programSideAddress` there, every other address through
// this side. The receiver's 127.0.0.1:`backendPort` is carried over the pair (DNAT) to the backend
// here, which must listen on every address of this namespace ("--bind 0.0.0.0"): the receiver
// reaches the build's fixed backend address, and all its traffic, signalling and peer paths alike,
// crosses its veth.
class ReceiverNetwork {
public:
    explicit ReceiverNetwork(NetworkLink link = receiverLink) : _link(link) {}
    ReceiverNetwork(const ReceiverNetwork&) = delete;
    ReceiverNetwork& operator=(const ReceiverNetwork&) = delete;

    // Needs root. Empty on success, else why not; `namespacesUnavailable()` tells a missing right
    // from a broken set-up. No port carried over when `backendPort` is 0.
    QString create(quint16 backendPort);
    bool namespacesUnavailable() const { return _namespace.unavailable(); }
    // Starts `program` inside the receiver's namespace from now on.
    void join(E2eProgram& program) const { _namespace.join(program.process()); }
    // Whether the process runs inside the receiver's namespace.
    bool holds(qint64 pid) const { return _namespace.holds(pid); }
    // Drops every packet on the receiver's veth, both ways, or lets them through again. With
    // `keepSignalling` the receiver's connections to the backend stay up.
    QString cut(bool drop, bool keepSignalling = false);
    // From now on the program reaches nothing but these TCP ports of `address` (and answers to them).
    QString onlyReach(const QString& address, const QList<quint16>& ports);

private:
    NetworkLink _link;
    NetworkNamespace _namespace;
    quint16 _backendPort = 0;
};

// The tenant's device `deviceId` (any device when empty) as the technician's list shows it once
// it meets `condition`, asked every 300 ms; none when it did not within `limit`. A failed listing
// is asked again: the test's own technician client is not what is under test.
std::optional<MasterDevice> waitForListedDevice(ZembraMasterApi& master, const QString& tenantId, const QString& deviceId,
                                                const std::function<bool(const MasterDevice&)>& condition,
                                                std::chrono::milliseconds limit);

}  // namespace zembra::test
