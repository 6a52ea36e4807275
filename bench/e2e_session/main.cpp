// A support session as its users meet it, measured: the real receiver program on a 1920x1080
// display of its own captured at 30 fps, the technician's console (the test-support program, with
// --report-view) on another, the local backend between them, each program with its own HOME and
// session bus, all in a network namespace of this run's own. The bare layer pipeline
// (webrtc_video_bench, VP8) runs first in the same run, for the ratios. Last, 256 MiB go each way
// through the two programs' file prompts while the receiver's screen scrolls, beside the raw data
// channel (bench_file_transfer --raw-only) carrying the same bytes with the file sender's pacing.
// Then, each in a process of its own, the session again over emulated links (SessionLink). Every
// time is on CLOCK_MONOTONIC: the console stamps its lines with it, and so does this process.
// With --wayland, the loopback scenes only, then again with the receiver on a headless GNOME
// Wayland desktop (e2e_wayland_*), each beside the X figures of the same run (*_vs_x11).

#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_master_api.h"
#include "bench/e2e_session/claim_timings.h"
#include "bench/e2e_session/session_link.h"
#include "bench/common/bench_loop.h"
#include "bench/common/thread_cpu.h"
#include "bench/webrtc_video/screen_painter.h"
#include "bench/webrtc_video/stage_probe.h"
#include "bench/webrtc_video/wayland_screen_painter.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "tests/e2e/e2e_programs.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/generated_file.h"
#include "tests/support/run_task.h"
#include "tests/support/wayland/mutter_driver.h"
#include "tests/support/wayland/wayland_client_process.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <unistd.h>

// After Qt: Xlib's macros (None, Status, …) would break its headers.
#include "tests/support/x11_input_probe.h"

#include <X11/Xlib.h>

using namespace zembra;
using namespace zembra::bench;
using namespace std::chrono_literals;

namespace {

constexpr QSize kScreen(1920, 1080);
constexpr QSize kConsoleScreen(1920, 1080);
constexpr int kStillSamples = 60;
constexpr int kInputSamples = 40;
constexpr auto kBusyWindow = 6s;
constexpr auto kIdleWindow = 60s;
constexpr int kBusyStep = 40;
// A strip of the receiver's root window that its (centred) window leaves free: its picture in the
// console gives where a receiver point is on the console's screen.
const QRect kStrip(1800, 0, 120, 1080);
const QColor kStripColor(200, 30, 160);
// The input probe's window, on the left below the mark patch (it would hide the patch).
const QRect kProbeArea(0, 300, 140, 780);
const QPoint kPointerTarget(70, 700);
// Each way, as in bench_file_transfer; rounds alternate the app and the raw channel so that the
// load of a shared machine weighs on both alike. Over an emulated link, one file a quarter of that.
constexpr qint64 kFileBytes = 256LL * 1024 * 1024;
constexpr qint64 kLinkFileBytes = 64LL * 1024 * 1024;
constexpr qint64 kFileBlockBytes = 1024 * 1024;
constexpr int kFileRounds = 3;

qint64 monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The diagnostics lines carry the wall clock: this turns it into CLOCK_MONOTONIC.
qint64 wallToMonotonicUs(qint64 wallUs)
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const qint64 nowWall = qint64(wall.tv_sec) * 1'000'000 + wall.tv_nsec / 1000;
    return wallUs - nowWall + monotonicUs();
}

// Over an emulated link every "e2e_…" figure is named "e2e_link_<profile>_…", on Wayland "e2e_wayland_…".
QByteArray figurePrefix = "e2e_";
// The figures printed so far, by their "e2e_…" name.
std::map<QByteArray, double> printedFigures;
// On Wayland, the X figures of the same run: these get their ratio to X beside them.
std::map<QByteArray, double> x11Figures;
constexpr const char* kComparedToX11[] = {
    "e2e_still_latency_p50", "e2e_still_latency_p95", "e2e_still_received_fps", "e2e_still_receiver_cpu",
    "e2e_busy_latency_p50",  "e2e_busy_received_fps", "e2e_busy_receiver_cpu",  "e2e_input_latency_p50"};

void print(const char* name, double value, const char* unit, const char* format = "%.1f")
{
    std::printf("%s%s: ", figurePrefix.constData(), name + 4);
    std::printf(format, value);
    std::printf(" %s\n", unit);
    printedFigures[name] = value;
    const auto compared = std::find_if(std::begin(kComparedToX11), std::end(kComparedToX11),
                                       [&](const char* figure) { return !std::strcmp(figure, name); });
    if (const auto x11 = x11Figures.find(name); compared != std::end(kComparedToX11) && x11 != x11Figures.end()) {
        std::printf("%s%s_vs_x11: %.2f x\n", figurePrefix.constData(), name + 4, x11->second > 0 && value > 0 ? value / x11->second : -1.0);
    }
    std::fflush(stdout);
}

double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1.0 : values[std::min<qsizetype>(values.size() - 1, qsizetype(p * values.size()))];
}

// CPU seconds (user and system, every thread) and resident memory of another process.
struct ProcessUse {
    double cpu = 0;
    double rssMb = 0;
};

ProcessUse processUse(qint64 pid)
{
    ProcessUse use;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12) {
            use.cpu = (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
        }
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                use.rssMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
            }
        }
    }
    return use;
}

// Of a process's resident memory, what the allocator and stacks hold and what mapped files (the
// program's and libraries' code, fonts) take, in MB: only the first can be handed back.
std::pair<double, double> residentParts(qint64 pid)
{
    double rssKb = 0;
    double anonymousKb = 0;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 2 && fields[0] == "Rss:") {
                rssKb = fields[1].toDouble();
            } else if (fields.size() >= 2 && fields[0] == "Anonymous:") {
                anonymousKb = fields[1].toDouble();
            }
        }
    }
    return {anonymousKb / 1024.0, (rssKb - anonymousKb) / 1024.0};
}

// CPU seconds per second of a process over a window opened now.
class CpuWindow {
public:
    explicit CpuWindow(qint64 pid) : _pid(pid), _cpu(processUse(pid).cpu), _atUs(monotonicUs()) {}
    double perSecond() const { return (processUse(_pid).cpu - _cpu) / ((monotonicUs() - _atUs) / 1e6); }

private:
    qint64 _pid;
    double _cpu;
    qint64 _atUs;
};

// The console's report lines, read as they come.
class ConsoleReport {
public:
    explicit ConsoleReport(test::E2eProgram& console) : _console(console) {}

    struct Frame {
        qint64 atUs = 0;
        std::optional<int> mark;
    };

    void read()
    {
        const QString output = _console.output();
        qsizetype end = output.indexOf(u'\n', _read);
        for (; end >= 0; end = output.indexOf(u'\n', _read)) {
            const QStringList words = output.mid(_read, end - _read).split(u' ', Qt::SkipEmptyParts);
            _read = end + 1;
            if (words.size() == 5 && words[0] == QLatin1String("view-frame")) {
                frames.push_back({.atUs = words[1].toLongLong(),
                                  .mark = markOf(QColor(words[2].toInt(), words[3].toInt(), words[4].toInt()))});
            } else if (words.size() == 2 && words[0] == QLatin1String("view-move")) {
                moves.push_back(words[1].toLongLong());
            }
        }
    }
    std::optional<int> shownMark()
    {
        read();
        return frames.empty() ? std::nullopt : frames.back().mark;
    }
    qint64 framesSince(qint64 atUs) const
    {
        return std::count_if(frames.begin(), frames.end(), [&](const Frame& frame) { return frame.atUs >= atUs; });
    }

    std::vector<Frame> frames;
    std::vector<qint64> moves;

private:
    test::E2eProgram& _console;
    qsizetype _read = 0;
};

// For each drawing, the first frame showing its mark after it and before the next drawing of
// the same mark: draw-to-view latencies in ms.
QList<double> latencies(const std::vector<Drawing>& drawings, const std::vector<ConsoleReport::Frame>& frames)
{
    QList<double> values;
    for (size_t index = 0; index < drawings.size(); ++index) {
        qint64 until = std::numeric_limits<qint64>::max();
        for (size_t later = index + 1; later < drawings.size(); ++later) {
            if (drawings[later].mark == drawings[index].mark) {
                until = drawings[later].atUs;
                break;
            }
        }
        for (const ConsoleReport::Frame& frame : frames) {
            if (frame.atUs >= drawings[index].atUs && frame.atUs < until && frame.mark == drawings[index].mark) {
                values << (frame.atUs - drawings[index].atUs) / 1000.0;
                break;
            }
        }
    }
    return values;
}

// The figures another benchmark prints, by name.
// Started inside `space` when one is given.
std::map<QString, double> runFigures(const QString& program, const QStringList& arguments,
                                     const test::NetworkNamespace* space = nullptr, std::chrono::milliseconds limit = 300s)
{
    QProcess bench;
    bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (space) {
        space->join(bench);
    }
    bench.start(program, arguments);
    std::map<QString, double> figures;
    if (!bench.waitForFinished(int(limit.count()))) {
        bench.kill();
        bench.waitForFinished();
        std::fprintf(stderr, "%s did not finish\n", qPrintable(QFileInfo(program).fileName()));
        return figures;
    }
    for (const QByteArray& line : bench.readAllStandardOutput().split('\n')) {
        const qsizetype colon = line.indexOf(": ");
        if (colon > 0) {
            bool number = false;
            const double value = line.mid(colon + 2).split(' ').first().toDouble(&number);
            if (number) {
                figures[QString::fromUtf8(line.left(colon))] = value;
            }
        }
    }
    return figures;
}

// The receiver's diagnostics line times (wall clock), as CLOCK_MONOTONIC, with their text.
std::vector<std::pair<qint64, QString>> diagnosticsLines(const QString& log)
{
    static const QRegularExpression stamped(QStringLiteral(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})(\d{3})? (.*)$)"),
                                            QRegularExpression::MultilineOption);
    std::vector<std::pair<qint64, QString>> lines;
    for (auto match = stamped.globalMatch(log); match.hasNext();) {
        const QRegularExpressionMatch line = match.next();
        const QDateTime time = QDateTime::fromString(line.captured(1), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        const qint64 wallUs = time.toMSecsSinceEpoch() * 1000 + line.captured(2).toLongLong();
        lines.emplace_back(wallToMonotonicUs(wallUs), line.captured(3));
    }
    return lines;
}

// Which threads of a process worked between two readings, on stderr.
void printBusyThreads(const char* label, const std::map<QString, double>& before, const std::map<QString, double>& after,
                      double seconds, double least = 0.02)
{
    for (const auto& [name, total] : after) {
        const auto earlier = before.find(name);
        const double cores = (total - (earlier == before.end() ? 0.0 : earlier->second)) / seconds;
        if (cores >= least) {
            std::fprintf(stderr, "%s thread %s: %.3f cores\n", label, qPrintable(name), cores);
        }
    }
}

double median(QList<double> values)
{
    return percentile(std::move(values), 0.5);
}

// The file as the raw reference sends it, so that both carry the same bytes; its SHA-256 as hex.
QString writePatternFile(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    for (qint64 offset = 0; offset < bytes; offset += kFileBlockBytes) {
        if (file.write(test::patternBytes(offset, kFileBlockBytes)) != kFileBlockBytes) {
            return {};
        }
    }
    return file.flush() ? QString::fromLatin1(test::patternDigest(bytes).toHex()) : QString();
}

// The receiving side's folder seen through its change notices: the transfer starts when the part
// file appears (the offer accepted, the data about to flow) and ends when the file has its final
// name (all bytes written, checked and stored). At each end it reads the programs' threads' CPU.
class ArrivalClock {
public:
    ArrivalClock(const QString& folder, const QString& stored, std::vector<qint64> pids)
        : _folder(folder), _stored(stored), _pids(std::move(pids))
    {
        _watcher.addPath(folder);
        QObject::connect(&_watcher, &QFileSystemWatcher::directoryChanged, [this] { look(); });
    }

    void look()
    {
        const qint64 now = monotonicUs();
        if (!startUs && !test::partFilesUnder(_folder).isEmpty()) {
            startUs = now;
            threadsAtStart = threads();
        }
        if (startUs && !storedUs && QFileInfo::exists(_stored)) {
            storedUs = now;
            threadsAtEnd = threads();
        }
    }

    std::optional<qint64> startUs;
    std::optional<qint64> storedUs;
    std::vector<std::map<QString, double>> threadsAtStart;
    std::vector<std::map<QString, double>> threadsAtEnd;

private:
    std::vector<std::map<QString, double>> threads() const
    {
        std::vector<std::map<QString, double>> all;
        for (const qint64 pid : _pids) {
            all.push_back(threadCpuSeconds(QString::number(pid)));
        }
        return all;
    }

    QString _folder;
    QString _stored;
    std::vector<qint64> _pids;
    QFileSystemWatcher _watcher;
};

// Datagrams this run's namespace dropped for a full receive buffer: a peer's network thread that
// falls behind loses packets, and the data channel's congestion control then slows down.
qint64 udpReceiveBufferDrops()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly)) {
        return -1;
    }
    QList<QByteArray> names;
    for (const QByteArray& line : snmp.readAll().split('\n')) {
        if (!line.startsWith("Udp: ")) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(5).split(' ');
        if (names.isEmpty()) {
            names = fields;
        } else if (const qsizetype at = names.indexOf("RcvbufErrors"); at >= 0 && at < fields.size()) {
            return fields[at].toLongLong();
        }
    }
    return -1;
}

double cpuSecondsOf(const std::map<QString, double>& threads)
{
    double total = 0;
    for (const auto& [name, seconds] : threads) {
        total += seconds;
    }
    return total;
}

class Bench {
public:
    // What a run measures: everything, only the file transfer, or only the session's scenes (the
    // still and busy scenes `repeat` times in a row, and the input), for work on the picture.
    enum class Scope { all, files, scenes, claims };
    // On `link` (none: loopback) the session runs the link's own sequence instead.
    // `onWayland`: the receiver on the Wayland desktop this process runs in (the scenes only).
    Bench(Scope scope, int repeat, const LinkProfile* link = nullptr, bool onWayland = false)
        : _filesOnly(scope == Scope::files), _scenesOnly(scope == Scope::scenes), _claimsOnly(scope == Scope::claims),
          _repeat(repeat), _link(link), _fileBytes(link ? kLinkFileBytes : kFileBytes), _onWayland(onWayland)
    {
    }
    int run();

private:
    void paintBackground();
    bool startReceiver();
    // The receiver's screen and painter; its environment, none when they do not come up.
    std::optional<QProcessEnvironment> openX11Display();
    std::optional<QProcessEnvironment> openWaylandDesktop();
    // The person allows interaction and shares the screen in the portal's dialog.
    bool answerPortal();
    bool startConsole(test::E2eProgram& console);
    qsizetype claimsLogged();
    // From the claim after `claimsBefore` in the backend's log to the console's first frame.
    std::optional<ClaimTiming> showClaimed(test::E2eProgram& console, qsizetype claimsBefore);
    // Ends the session from the console's toolbar and closes it; true once the receiver waits again.
    bool endSession(test::E2eProgram& console);
    std::optional<MasterDevice> waitForDevice(const std::function<bool(const MasterDevice&)>& condition,
                                              std::chrono::milliseconds limit);
    void measureStill(double bareP50, double bareP95);
    // Whether the busy scene held its targets.
    bool measureBusy(double bareP50);
    void measureInput();
    // The compositor's CPU over a window opened now, on Wayland.
    std::optional<CpuWindow> compositorCpu() const;
    bool measureFileTransfer();
    QString setUpLink();
    int measureOnLink(qint64 claimAt);
    bool measureFileOnLink();
    void printSenderLines(qint64 claimAt);
    std::optional<double> transferFile(const char* direction, bool toConsole, const QString& source, const QString& digest);

    QTemporaryDir _state;
    QTemporaryDir _receiverHome;
    QTemporaryDir _consoleHome;
    std::unique_ptr<test::BackendProcess> _backend;
    std::unique_ptr<FirebaseAuth> _auth;
    std::unique_ptr<ZembraMasterApi> _master;
    MasterDevice _device;
    test::WebrtcXvfbDisplay _receiverDisplay;
    test::WebrtcXvfbDisplay _consoleDisplay;
    std::unique_ptr<test::PrivateSessionBus> _receiverBus;
    std::unique_ptr<test::PrivateSessionBus> _consoleBus;
    std::unique_ptr<test::FakeNotificationDaemon> _notifications;
    std::unique_ptr<ScenePainter> _painter;
    test::E2eProgram _receiver;
    test::E2eProgram _console;
    std::unique_ptr<ConsoleReport> _report;
    std::map<QString, double> _bare;
    std::unique_ptr<test::XHand> _receiverHand;
    std::unique_ptr<test::XHand> _consoleHand;
    bool _filesOnly;
    bool _scenesOnly;
    bool _claimsOnly;
    int _repeat;
    // The picture's frame rate while each file went, by direction.
    std::map<QString, QList<double>> _fpsDuringFile;
    const LinkProfile* _link;
    std::unique_ptr<SessionLink> _sessionLink;
    qint64 _fileBytes;
    // The last transfer's span, from the part file to the stored file.
    qint64 _transferStartUs = 0;
    qint64 _transferEndUs = 0;
    bool _onWayland;
    std::unique_ptr<test::MutterDriver> _person;
};

void Bench::paintBackground()
{
    // Busy content under the still scene's mark, as in the bare pipeline.
    _painter->fill(QRect(0, 0, 960, 540), Qt::darkRed);
    _painter->fill(QRect(960, 0, 960, 540), Qt::darkGreen);
    _painter->fill(QRect(0, 540, 960, 540), Qt::darkBlue);
    _painter->fill(QRect(960, 540, 960, 540), Qt::gray);
    _painter->fill(kStrip, kStripColor);
}

bool Bench::startReceiver()
{
    std::optional<QProcessEnvironment> environment = _onWayland ? openWaylandDesktop() : openX11Display();
    if (!environment) {
        return false;
    }
    // The sender's rates and limits once a second, printed with the run's other sender lines.
    environment->insert(QStringLiteral("ZEMBRA_VIDEO_SENDER_TRACE"), QStringLiteral("1"));
    // On Wayland the portal started a locked keyring on the desktop's bus already.
    if (const QString keyring = test::unlockKeyring(*environment, _onWayland); !keyring.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(keyring));
        return false;
    }
    if (!_receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {}, *environment)) {
        return false;
    }
    const auto online = waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 90s);
    if (!online) {
        std::fprintf(stderr, "the receiver never went online\n%s\n", qPrintable(_receiver.output()));
        return false;
    }
    _device = *online;
    return true;
}

std::optional<QProcessEnvironment> Bench::openX11Display()
{
    auto painter = std::make_unique<ScreenPainter>();
    if (_link) {
        _receiverDisplay.reachableFromOtherNetworkNamespaces();
        _sessionLink->receiverSide().join(_receiver.process());
    }
    if (!_receiverDisplay.start(kScreen) || !painter->open(kScreen)) {
        std::fprintf(stderr, "the receiver's display: %s\n", qPrintable(_receiverDisplay.error()));
        return std::nullopt;
    }
    _painter = std::move(painter);
    _notifications = std::make_unique<test::FakeNotificationDaemon>(_receiverBus->connect(QStringLiteral("notifications")),
                                                                    test::FakeNotificationDaemon::Options{});
    paintBackground();
    return test::desktopEnvironment(_receiverHome.path(), _receiverBus->address(), _receiverDisplay.name());
}

// This desktop's bus, with its portal; the program's window off screen (Qt's Wayland platform is
// not installed here).
std::optional<QProcessEnvironment> Bench::openWaylandDesktop()
{
    auto painter = std::make_unique<WaylandScreenPainter>();
    if (!painter->open(kScreen)) {
        std::fprintf(stderr, "no fullscreen %dx%d window on the Wayland desktop\n", kScreen.width(), kScreen.height());
        return std::nullopt;
    }
    _painter = std::move(painter);
    _person = std::make_unique<test::MutterDriver>();
    if (!_person->started()) {
        std::fprintf(stderr, "no remote-desktop session of the compositor's own to answer the dialog with\n");
        return std::nullopt;
    }
    _notifications = std::make_unique<test::FakeNotificationDaemon>(QDBusConnection::sessionBus(), test::FakeNotificationDaemon::Options{});
    paintBackground();
    QProcessEnvironment environment =
        test::desktopEnvironment(_receiverHome.path(), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QString());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

bool Bench::answerPortal()
{
    if (!_person->waitForDialog(60000)) {
        std::fprintf(stderr, "the portal's dialog never showed\n%s\n", qPrintable(_receiver.output()));
        return false;
    }
    _person->click(test::MutterDriver::interactionSwitch[0], test::MutterDriver::interactionSwitch[1]);
    _person->click(test::MutterDriver::shareButton[0], test::MutterDriver::shareButton[1]);
    return true;
}

bool Bench::startConsole(test::E2eProgram& console)
{
    if (_link) {
        _sessionLink->consoleSide().join(console.process());
    }
    // One display for every console of the run: the hands' X connections outlive each console.
    if (!_consoleHand) {
        if (_link) {
            _consoleDisplay.reachableFromOtherNetworkNamespaces();
        }
        if (!_consoleDisplay.start(kConsoleScreen)) {
            std::fprintf(stderr, "the console's display: %s\n", qPrintable(_consoleDisplay.error()));
            return false;
        }
        _consoleHand = std::make_unique<test::XHand>(_consoleDisplay.name());
        if (!_onWayland) {
            _receiverHand = std::make_unique<test::XHand>(_receiverDisplay.name());
        }
    }
    QProcessEnvironment environment = test::desktopEnvironment(_consoleHome.path(), _consoleBus->address(), _consoleDisplay.name());
    // The console stays on its X display when the receiver's desktop is Wayland.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("XDG_SESSION_TYPE"));
    environment.insert(QStringLiteral("ZEMBRA_OPERATOR_PASSWORD"), _backend->operatorPassword());
    // The viewer's stages every two seconds, printed with the sender's lines.
    environment.insert(QStringLiteral("ZEMBRA_VIDEO_RECEIVER_TRACE"), QStringLiteral("1"));
    _report = std::make_unique<ConsoleReport>(console);
    return console.start(QStringLiteral(ZEMBRA_OPERATOR_CONSOLE),
                          {QStringLiteral("--backend"), _backend->baseUrl(), QStringLiteral("--email"), _backend->operatorEmail(),
                           QStringLiteral("--device"), _device.deviceId, QStringLiteral("--report-view")},
                          environment);
}

std::optional<MasterDevice> Bench::waitForDevice(const std::function<bool(const MasterDevice&)>& condition,
                                                 std::chrono::milliseconds limit)
{
    return test::waitForListedDevice(*_master, _backend->tenantId(), _device.deviceId, condition, limit);
}

void Bench::measureStill(double bareP50, double bareP95)
{
    _painter->drawings();
    const qint64 start = monotonicUs();
    CpuWindow receiverCpu(_receiver.process().processId());
    CpuWindow consoleCpu(_console.process().processId());
    const std::optional<CpuWindow> compositorCpu = this->compositorCpu();
    const QString receiverPid = QString::number(_receiver.process().processId());
    const QString consolePid = QString::number(_console.process().processId());
    const std::map<QString, double> receiverThreads = threadCpuSeconds(receiverPid);
    const std::map<QString, double> consoleThreads = threadCpuSeconds(consolePid);
    for (int sample = 0; sample < kStillSamples; ++sample) {
        const int mark = sample % int(kMarks.size());
        _painter->mark(QRect(0, 0, kScreen.width() / 5, kScreen.height() / 5), mark);
        waitFor([&] { return _report->shownMark() == mark; }, 2s);
        sleepFor(100ms);
    }
    _report->read();
    const double seconds = (monotonicUs() - start) / 1e6;
    // A still screen's cost is small: every thread above half a percent of a core.
    printBusyThreads("receiver still", receiverThreads, threadCpuSeconds(receiverPid), seconds, 0.005);
    printBusyThreads("console still", consoleThreads, threadCpuSeconds(consolePid), seconds, 0.005);
    const std::vector<Drawing> drawings = _painter->drawings();
    const QList<double> values = latencies(drawings, _report->frames);
    const double p50 = percentile(values, 0.5);
    const double p95 = percentile(values, 0.95);
    print("e2e_still_latency_p50", p50, "ms");
    print("e2e_still_latency_p95", p95, "ms");
    // The Wayland run has no bare pipeline: its reference is the X run before it.
    if (!_onWayland) {
        print("e2e_still_bare_latency_p95", bareP95, "ms");
        print("e2e_still_p95_ratio", bareP95 > 0 && p95 > 0 ? p95 / bareP95 : -1, "", "%.2f");
    }
    print("e2e_still_drawings_shown", double(values.size()), qPrintable(QStringLiteral("of %1").arg(drawings.size())), "%.0f");
    if (!_onWayland) {
        print("e2e_still_bare_latency_p50", bareP50, "ms");
        print("e2e_still_latency_ratio", bareP50 > 0 && p50 > 0 ? p50 / bareP50 : -1, "", "%.2f");
    }
    print("e2e_still_received_fps", _report->framesSince(start) / seconds, "fps");
    if (!_onWayland) {
        print("e2e_still_bare_received_fps", _bare[QStringLiteral("webrtc_video_vp8_still_1080p30_received_fps")], "fps");
    }
    print("e2e_still_receiver_cpu", receiverCpu.perSecond(), "s/s", "%.2f");
    print("e2e_still_console_cpu", consoleCpu.perSecond(), "s/s", "%.2f");
    if (compositorCpu) {
        print("e2e_still_compositor_cpu", compositorCpu->perSecond(), "s/s", "%.2f");
    }
}

bool Bench::measureBusy(double bareP50)
{
    _report->read();
    const qint64 turnedBusy = monotonicUs();
    _painter->startScrolling(kBusyStep, 30);
    // The first second shows whether the sender follows a screen that starts moving; the main
    // window after it, how it keeps up.
    sleepFor(3s);
    _painter->drawings();
    _report->read();
    const qint64 start = monotonicUs();
    CpuWindow receiverCpu(_receiver.process().processId());
    CpuWindow consoleCpu(_console.process().processId());
    const std::optional<CpuWindow> compositorCpu = this->compositorCpu();
    const std::map<QString, double> threadsBefore = threadCpuSeconds(QString::number(_receiver.process().processId()));
    sleepFor(kBusyWindow);
    printBusyThreads("receiver busy", threadsBefore, threadCpuSeconds(QString::number(_receiver.process().processId())),
                     std::chrono::duration<double>(kBusyWindow).count());
    const double receiverUse = receiverCpu.perSecond();
    const double consoleUse = consoleCpu.perSecond();
    const double compositorUse = compositorCpu ? compositorCpu->perSecond() : 0;
    _painter->stopScrolling();
    const double seconds = (monotonicUs() - start) / 1e6;
    // The last frames of the window arrive a moment later.
    sleepFor(1s);
    _report->read();
    const std::vector<Drawing> drawings = _painter->drawings();
    const QList<double> values = latencies(drawings, _report->frames);
    const double p50 = percentile(values, 0.5);
    const qint64 shown = std::count_if(_report->frames.begin(), _report->frames.end(),
                                       [&](const auto& frame) { return frame.atUs >= start && frame.atUs < start + qint64(seconds * 1e6); });
    print("e2e_busy_latency_p50", p50, "ms");
    print("e2e_busy_latency_p95", percentile(values, 0.95), "ms");
    print("e2e_busy_drawings_shown", double(values.size()), qPrintable(QStringLiteral("of %1").arg(drawings.size())), "%.0f");
    if (!_onWayland) {
        print("e2e_busy_bare_latency_p50", bareP50, "ms");
        // The bare layer starts busy at the start bitrate and may send its picture scaled down.
        print("e2e_busy_bare_sent_width", _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_sent_width")], "px", "%.0f");
        print("e2e_busy_latency_ratio", bareP50 > 0 && p50 > 0 ? p50 / bareP50 : -1, "", "%.2f");
    }
    print("e2e_busy_received_fps", shown / seconds, "fps");
    if (!_onWayland) {
        print("e2e_busy_bare_received_fps", _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_received_fps")], "fps");
    }
    print("e2e_busy_receiver_cpu", receiverUse, "s/s", "%.2f");
    print("e2e_busy_console_cpu", consoleUse, "s/s", "%.2f");
    if (compositorCpu) {
        print("e2e_busy_compositor_cpu", compositorUse, "s/s", "%.2f");
    }
    const qint64 firstSecond = std::count_if(_report->frames.begin(), _report->frames.end(), [&](const auto& frame) {
        return frame.atUs >= turnedBusy && frame.atUs < turnedBusy + 1'000'000;
    });
    print("e2e_busy_first_second_fps", double(firstSecond), "fps", "%.0f");
    const double ratio = bareP50 > 0 && p50 > 0 ? p50 / bareP50 : -1;
    return shown / seconds >= 29 && ratio > 0 && ratio <= 1.10 && firstSecond >= 25;
}

std::optional<CpuWindow> Bench::compositorCpu() const
{
    const qint64 pid = qEnvironmentVariableIntValue("ZEMBRA_WAYLAND_COMPOSITOR_PID");
    return _onWayland && pid > 0 ? std::optional<CpuWindow>(CpuWindow(pid)) : std::nullopt;
}

// The technician's pointer, moved on the console's display by XTest, timed from the console's
// surface taking the move to a client on the receiver's desktop getting it: on X a probe window
// over the free left side, on Wayland a fullscreen client in the strip's colour (it stamps its
// input itself).
void Bench::measureInput()
{
    test::WaylandClientProcess client;
    std::unique_ptr<test::X11InputProbe> probe;
    QRect shown = kStrip;
    if (_onWayland) {
        shown = QRect(QPoint(0, 0), kScreen);
        if (!client.start() || !client.paint(kStripColor)) {
            std::fprintf(stderr, "the Wayland client for the input: %s\n", qPrintable(client.error()));
            return;
        }
    } else {
        _painter->fill(kStrip, kStripColor);
    }
    sleepFor(1s);
    const QRect strip = test::areaOfColor(test::grabScreen(_consoleDisplay.name()), kStripColor, 400);
    if (strip.isEmpty()) {
        std::fprintf(stderr, "the console does not show the receiver's strip\n");
        return;
    }
    const double scaleX = double(strip.width()) / shown.width();
    const double scaleY = double(strip.height()) / shown.height();
    auto toConsole = [&](QPoint receiver) {
        return QPoint(int(strip.right() + 1 - (kScreen.width() - receiver.x() - 0.5) * scaleX),
                      int(strip.top() + (receiver.y() + 0.5) * scaleY));
    };
    if (!_onWayland) {
        probe = std::make_unique<test::X11InputProbe>(_receiverDisplay.name(), kProbeArea.right() + 1, kProbeArea.bottom() + 1);
    }
    if ((probe && !probe->ready()) || !_consoleHand->ready()) {
        std::fprintf(stderr, "cannot open the displays for the input probe\n");
        return;
    }
    // When the next motion reached the receiver's client; none within `limit`.
    auto nextMotion = [&](int limitMs) -> std::optional<qint64> {
        if (probe) {
            return probe->next(1, {MotionNotify}, limitMs).empty() ? std::nullopt : std::optional<qint64>(monotonicUs());
        }
        const QString line = client.waitForLine(QStringLiteral("MOTION "), std::chrono::milliseconds(limitMs));
        return line.isEmpty() ? std::nullopt : std::optional<qint64>(test::WaylandClientProcess::timeOf(line));
    };
    // The motions of the last move, dropped.
    auto dropMotions = [&] {
        if (probe) {
            probe->next(100, {MotionNotify}, 200);
            return;
        }
        sleepFor(200ms);
        while (nextMotion(0)) {
        }
    };
    auto move = [&](QPoint point) { _consoleHand->move(point); };
    // Input is granted a moment after the picture shows.
    int nudge = 0;
    const bool reached = waitFor(
        [&] {
            move(toConsole(kPointerTarget + QPoint(nudge++ % 2 ? 8 : 0, 0)));
            return nextMotion(300).has_value();
        },
        30s);
    QList<double> values;
    for (int sample = 0; reached && sample < kInputSamples; ++sample) {
        dropMotions();
        _report->read();
        const size_t movesBefore = _report->moves.size();
        move(toConsole(kPointerTarget + QPoint(sample % 2 ? 12 : 0, sample % 2 ? 12 : 0)));
        const std::optional<qint64> arrived = nextMotion(2000);
        waitFor([&] { return _report->read(), _report->moves.size() > movesBefore; }, 2s);
        if (arrived && _report->moves.size() > movesBefore) {
            values << (*arrived - _report->moves[movesBefore]) / 1000.0;
        }
        sleepFor(50ms);
    }
    print("e2e_input_latency_p50", percentile(values, 0.5), "ms", "%.2f");
    print("e2e_input_latency_p95", percentile(values, 0.95), "ms", "%.2f");
    print("e2e_input_moves_seen", double(values.size()), qPrintable(QStringLiteral("of %1").arg(kInputSamples)), "%.0f");
}

// One file through the prompts of both programs: MiB/s from the receiving side opening its part
// file to the file stored under its name; none when it failed or arrived with another digest.
std::optional<double> Bench::transferFile(const char* direction, bool toConsole, const QString& source, const QString& digest)
{
    const QString folder = (toConsole ? _consoleHome : _receiverHome).filePath(QStringLiteral("Ricevuti"));
    QDir().mkpath(folder);
    const QString stored = QDir(folder).filePath(QFileInfo(source).fileName());
    const qint64 receiverPid = _receiver.process().processId();
    const qint64 consolePid = _console.process().processId();
    ArrivalClock clock(folder, stored, {receiverPid, consolePid});
    const qint64 dropsBefore = udpReceiveBufferDrops();
    const test::SupportPrograms programs{.console = _console,
                                         .consoleHand = *_consoleHand,
                                         .consoleDisplay = _consoleDisplay.name(),
                                         .receiverHand = *_receiverHand,
                                         .receiverDisplay = _receiverDisplay.name()};
    const bool answered = toConsole ? test::sendFileFromReceiver(programs, source, folder)
                                    : test::sendFileFromConsole(programs, source, folder);
    if (!answered) {
        std::fprintf(stderr, "%s: the prompts did not go through\n", direction);
        return std::nullopt;
    }
    // The receiver's screen scrolls while the data flows: the picture must keep up beside the file.
    bool scrolling = false;
    const bool arrived = waitFor(
        [&] {
            clock.look();
            if (clock.startUs && !scrolling) {
                scrolling = true;
                _painter->startScrolling(kBusyStep, 30);
            }
            return clock.storedUs.has_value();
        },
        // A thin link takes minutes for the smaller file.
        _link ? 900s : 300s);
    _painter->stopScrolling();
    const qint64 drops = udpReceiveBufferDrops() - dropsBefore;
    const bool whole = arrived && test::waitForFile(stored, _fileBytes, 30s);
    const QString storedDigest = whole ? test::fileSha256(stored) : QString();
    QFile::remove(stored);
    _report->read();
    if (!whole || !clock.startUs) {
        std::fprintf(stderr, "%s: the file was not stored whole\n", direction);
        return std::nullopt;
    }
    if (storedDigest != digest) {
        std::fprintf(stderr, "%s: the stored file's SHA-256 %s is not the sent file's %s\n", direction,
                     qPrintable(storedDigest), qPrintable(digest));
        return std::nullopt;
    }
    const double seconds = (*clock.storedUs - *clock.startUs) / 1e6;
    const qint64 shown = std::count_if(_report->frames.begin(), _report->frames.end(), [&](const auto& frame) {
        return frame.atUs >= *clock.startUs && frame.atUs < *clock.storedUs;
    });
    _fpsDuringFile[direction] << shown / seconds;
    _transferStartUs = *clock.startUs;
    _transferEndUs = *clock.storedUs;
    std::fprintf(stderr, "%s: %lld datagrams dropped for a full receive buffer, picture %.1f fps\n", direction,
                 static_cast<long long>(drops), shown / seconds);
    const char* labels[] = {"receiver", "console"};
    for (size_t index = 0; index < clock.threadsAtStart.size(); ++index) {
        std::fprintf(stderr, "%s: %s %.2f s/s\n", direction, labels[index],
                     (cpuSecondsOf(clock.threadsAtEnd[index]) - cpuSecondsOf(clock.threadsAtStart[index])) / seconds);
        printBusyThreads(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(direction), QLatin1String(labels[index]))),
                         clock.threadsAtStart[index], clock.threadsAtEnd[index], seconds);
    }
    return (_fileBytes / (1024.0 * 1024.0)) / seconds;
}

// 256 MiB each way through the prompts, and the raw data channel between two processes for the
// same bytes, round by round; the medians and their ratios. False when a transfer failed.
bool Bench::measureFileTransfer()
{
    const QString toReceiver = _consoleHome.filePath(QStringLiteral("andata.bin"));
    const QString toConsole = _receiverHome.filePath(QStringLiteral("ritorno.bin"));
    const QString digest = writePatternFile(toReceiver, _fileBytes);
    if (digest.isEmpty() || !QFile::copy(toReceiver, toConsole)) {
        std::fprintf(stderr, "cannot write the files to send\n");
        return false;
    }
    struct Direction {
        const char* name;
        bool toConsole;
        QString source;
        const char* rawFigure;
        QList<double> app;
        QList<double> raw;
    };
    // The console is the viewer of the raw reference, the receiver its host.
    Direction directions[] = {
        {.name = "e2e_file_console_to_receiver", .toConsole = false, .source = toReceiver,
         .rawFigure = "raw_data_channel_sender_window_viewer_to_host", .app = {}, .raw = {}},
        {.name = "e2e_file_receiver_to_console", .toConsole = true, .source = toConsole,
         .rawFigure = "raw_data_channel_sender_window_host_to_viewer", .app = {}, .raw = {}},
    };
    bool sound = true;
    for (int round = 0; round < kFileRounds && sound; ++round) {
        const qint64 dropsBefore = udpReceiveBufferDrops();
        std::map<QString, double> raw = runFigures(QStringLiteral(BENCH_FILE_TRANSFER),
                                                   {QStringLiteral("--raw-only"), QStringLiteral("--rounds"), QStringLiteral("1")});
        std::fprintf(stderr, "raw reference round %d: %lld datagrams dropped for a full receive buffer\n", round + 1,
                     static_cast<long long>(udpReceiveBufferDrops() - dropsBefore));
        if (raw[QStringLiteral("digests_match")] != 1) {
            std::fprintf(stderr, "the raw reference did not deliver the same bytes\n");
            return false;
        }
        for (Direction& direction : directions) {
            direction.raw << raw[QLatin1String(direction.rawFigure)];
            const std::optional<double> app = transferFile(direction.name, direction.toConsole, direction.source, digest);
            sound = sound && app;
            if (app) {
                direction.app << *app;
                std::fprintf(stderr, "%s round %d: %.1f MiB/s, raw %.1f MiB/s\n", direction.name, round + 1, *app,
                             direction.raw.back());
            }
        }
    }
    QFile::remove(toReceiver);
    QFile::remove(toConsole);
    if (!sound) {
        return false;
    }
    for (const Direction& direction : directions) {
        if (direction.app.isEmpty()) {
            continue;
        }
        const double app = median(direction.app);
        const double raw = median(direction.raw);
        print(direction.name, app, "MiB/s");
        print(qPrintable(QLatin1String(direction.name) + QStringLiteral("_raw")), raw, "MiB/s");
        print(qPrintable(QLatin1String(direction.name) + QStringLiteral("_ratio")), raw > 0 ? app / raw : -1, "", "%.2f");
        print(qPrintable(QLatin1String(direction.name) + QStringLiteral("_fps")), median(_fpsDuringFile[direction.name]), "fps");
    }
    return sound;
}

int Bench::run()
{
    // On Wayland the X run before entered the namespace and started the desktop inside it: its bus
    // is on an abstract socket, seen only from there.
    const QString isolation = _onWayland ? QString() : test::enterOwnNetworkNamespace();
    if (!isolation.isEmpty()) {
        std::fprintf(stderr, "%s: the receiver is built for a fixed backend address, which only a namespace of its own keeps this run's\n",
                     qPrintable(isolation));
        return 1;
    }
    if (!*build_settings::deploymentPackageId) {
        std::fprintf(stderr, "the build has no deployment package (scripts/build generates local/deployment-package.env)\n");
        return 1;
    }
    if (_link) {
        if (const QString failed = setUpLink(); !failed.isEmpty()) {
            std::fprintf(stderr, "the %s link: %s\n", qPrintable(_link->name), qPrintable(failed));
            return 1;
        }
    } else if (!_filesOnly && !_claimsOnly && !_onWayland) {
        _bare = runFigures(QStringLiteral(WEBRTC_VIDEO_BENCH), {QStringLiteral("vp8")});
    }
    const double bareStill = _bare[QStringLiteral("webrtc_video_vp8_still_1080p30_latency_p50")];
    const double bareStillP95 = _bare[QStringLiteral("webrtc_video_vp8_still_1080p30_latency_p95")];
    const double bareBusy = _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_latency_p50")];

    // Started inside the namespace: a bus on an abstract socket is seen only from there.
    // Programs in other namespaces reach a bus on a socket file.
    if (!_onWayland) {
        _receiverBus = std::make_unique<test::PrivateSessionBus>(_link ? _receiverHome.path() : QString());
    }
    _consoleBus = std::make_unique<test::PrivateSessionBus>(_link ? _consoleHome.path() : QString());
    qputenv("XDG_CONFIG_HOME", _state.path().toUtf8());
    test::BackendConfig config = test::BackendConfig::standard();
    config.statePath = _state.filePath(QStringLiteral("backend-state.json"));
    if (_link) {
        // Reached from both namespaces over their links.
        config.arguments << QStringLiteral("--bind") << QStringLiteral("0.0.0.0");
    }
    _backend = test::startBuildBackend(config);
    _auth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = _backend->baseUrl(), .apiKey = QStringLiteral("k")});
    test::runTask(_auth->signInWithPassword(_backend->operatorEmail(), _backend->operatorPassword()));
    _master = std::make_unique<ZembraMasterApi>(
        ZembraMasterApi::Options{.idTokenProvider = [this] { return _auth->idToken(); }, .baseUrl = _backend->baseUrl()});
    if (!startReceiver()) {
        return 1;
    }

    // Waiting online with no session.
    if (!_filesOnly && !_scenesOnly && !_claimsOnly && !_link) {
        sleepFor(5s);
        CpuWindow idle(_receiver.process().processId());
        sleepFor(kIdleWindow);
        print("e2e_receiver_idle_cpu", idle.perSecond(), "s/s", "%.4f");
        print("e2e_receiver_idle_rss", processUse(_receiver.process().processId()).rssMb, "MB");
    }

    ClaimTimings claims;
    std::vector<std::unique_ptr<test::E2eProgram>> earlierConsoles;
    for (int session = 1; session < ClaimTimings::sessions && !_filesOnly && !_scenesOnly; ++session) {
        sleepFor(ClaimTimings::delayBefore(session));
        test::E2eProgram& console = *earlierConsoles.emplace_back(std::make_unique<test::E2eProgram>());
        const qsizetype before = claimsLogged();
        std::optional<ClaimTiming> timing = startConsole(console) ? showClaimed(console, before) : std::nullopt;
        if (!timing || !endSession(console)) {
            return 1;
        }
        claims.add(*timing);
    }
    const qsizetype before = claimsLogged();
    const bool consoleStarted = startConsole(_console) && (!_onWayland || answerPortal());
    const std::optional<ClaimTiming> lastClaim = consoleStarted ? showClaimed(_console, before) : std::nullopt;
    if (!lastClaim) {
        return 1;
    }
    claims.add(*lastClaim);
    claims.print();
    const std::optional<qint64> claimAt = lastClaim->claimUs;
    if (_claimsOnly) {
        _console.process().closeWriteChannel();
        _console.waitForExit(20s);
        return 0;
    }

    // The picture settles and the encoder ramps up.
    sleepFor(5s);
    if (_link) {
        return measureOnLink(*claimAt);
    }
    if (!_filesOnly) {
        int held = 0;
        for (int round = 0; round < _repeat; ++round) {
            // Each busy scene follows a still one, as when a person starts scrolling.
            // On the sender lines' clock, which counts from the claim.
            std::fprintf(stderr, "still scene %d from %.1f s\n", round + 1, (monotonicUs() - *claimAt) / 1e6);
            measureStill(bareStill, bareStillP95);
            std::fprintf(stderr, "busy scene %d from %.1f s\n", round + 1, (monotonicUs() - *claimAt) / 1e6);
            held += measureBusy(bareBusy) ? 1 : 0;
            paintBackground();
            sleepFor(2s);
        }
        if (_repeat > 1 && !_onWayland) {
            print("e2e_busy_runs_held", double(held), qPrintable(QStringLiteral("of %1").arg(_repeat)), "%.0f");
        }
        measureInput();
    }
    if (_scenesOnly) {
        _console.process().closeWriteChannel();
        _console.waitForExit(20s);
        printSenderLines(*claimAt);
        return 0;
    }
    if (!_filesOnly) {

        // The console's tab showing a live session of a screen where nothing changes.
        CpuWindow still(_console.process().processId());
        sleepFor(kIdleWindow);
        print("e2e_console_still_session_cpu", still.perSecond(), "s/s", "%.4f");
        print("e2e_console_still_session_rss", processUse(_console.process().processId()).rssMb, "MB");
    }
    const bool filesSound = measureFileTransfer();

    // The session ended from the toolbar: the console's one tab is back on its host list.
    if (filesSound) {
        if (!test::consoleToolbarClick(_console, *_consoleHand, QStringLiteral("Termina"))) {
            std::fprintf(stderr, "the console did not end the session\n%s\n", qPrintable(_console.output().right(4000)));
            return 1;
        }
        sleepFor(5s);
        CpuWindow idle(_console.process().processId());
        sleepFor(kIdleWindow);
        print("e2e_console_idle_tab_cpu", idle.perSecond(), "s/s", "%.4f");
        print("e2e_console_idle_tab_rss", processUse(_console.process().processId()).rssMb, "MB");
        const auto [anonymous, mapped] = residentParts(_console.process().processId());
        std::fprintf(stderr, "console idle tab: %.1f MB anonymous, %.1f MB of mapped files\n", anonymous, mapped);
    }

    _console.process().closeWriteChannel();
    _console.waitForExit(20s);
    printSenderLines(*claimAt);
    return filesSound ? 0 : 1;
}

qsizetype Bench::claimsLogged()
{
    return _backend->errorOutput().count(QStringLiteral("claimed for session"));
}

std::optional<ClaimTiming> Bench::showClaimed(test::E2eProgram& console, qsizetype claimsBefore)
{
    // The claim is stamped when the backend's log shows it (polled every 20 ms at most).
    std::optional<qint64> claimAt;
    const bool shown = waitFor(
        [&] {
            if (!claimAt && claimsLogged() > claimsBefore) {
                claimAt = monotonicUs();
            }
            _report->read();
            return claimAt && !_report->frames.empty();
        },
        90s);
    if (!shown) {
        std::fprintf(stderr, "the console never showed a frame\n%s\n%s\n", qPrintable(console.output()),
                     qPrintable(_receiver.output()));
        return std::nullopt;
    }
    ClaimTiming timing{.claimUs = *claimAt, .assignedUs = std::nullopt, .firstFrameUs = _report->frames.front().atUs};
    // The receiver learns its assignment from a heartbeat reply and starts the session at once:
    // its first session line after the claim.
    for (const auto& [atUs, text] : diagnosticsLines(_receiver.output())) {
        if (atUs >= *claimAt - 20'000 && text.startsWith(QStringLiteral("[Zembra][reverse-qs]"))) {
            timing.assignedUs = atUs;
            break;
        }
    }
    return timing;
}

bool Bench::endSession(test::E2eProgram& console)
{
    if (!test::consoleToolbarClick(console, *_consoleHand, QStringLiteral("Termina"))) {
        std::fprintf(stderr, "the console did not end the session\n%s\n", qPrintable(console.output().right(4000)));
        return false;
    }
    console.process().closeWriteChannel();
    console.waitForExit(20s);
    if (!waitForDevice([](const MasterDevice& d) { return d.online && !d.busy; }, 90s)) {
        std::fprintf(stderr, "the receiver did not wait again after a session\n%s\n", qPrintable(_receiver.output().right(4000)));
        return false;
    }
    return true;
}

QString Bench::setUpLink()
{
    _sessionLink = std::make_unique<SessionLink>();
    const QUrl backend(QString::fromUtf8(build_settings::apiBaseUrl));
    if (const QString failed = _sessionLink->create(*_link, quint16(backend.port())); !failed.isEmpty()) {
        return failed;
    }
    print("e2e_one_way_delay", _sessionLink->oneWayDelayMs(20), "ms");
    // The bare pipeline is one process: on the receiver's side, its peers meeting through a relay
    // on the console's side, over a link of half the delay each crossing.
    for (const QString& failed : {_sessionLink->startRelay(), _sessionLink->setRelayed(true)}) {
        if (!failed.isEmpty()) {
            return failed;
        }
    }
    _bare = runFigures(QStringLiteral(WEBRTC_VIDEO_BENCH), {QStringLiteral("vp8"), QStringLiteral("--relay"), _sessionLink->relayUrl()},
                       &_sessionLink->receiverSide());
    print("e2e_bare_busy_received_fps", _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_received_fps")], "fps");
    print("e2e_bare_busy_latency_p50", _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_latency_p50")], "ms");
    // What limits the bare sender on this link.
    for (const char* stage : {"sent_fps", "target_bitrate", "bitrate", "encode_time", "pacer_delay", "captured_to_received_p50",
                              "frames_dropped", "key_frames", "sender_cpu"}) {
        std::fprintf(stderr, "bare busy %s: %.2f\n", stage, _bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_") + QLatin1String(stage)]);
    }
    return _sessionLink->setRelayed(false);
}

// The longest time without a painted frame between `from` and `to`, in ms.
double longestGapMs(const std::vector<ConsoleReport::Frame>& frames, qint64 from, qint64 to)
{
    qint64 last = from;
    qint64 longest = 0;
    for (const ConsoleReport::Frame& frame : frames) {
        if (frame.atUs > from && frame.atUs < to) {
            longest = std::max(longest, frame.atUs - last);
            last = frame.atUs;
        }
    }
    return std::max(longest, to - last) / 1000.0;
}

// The scenes (`repeat` times, each busy one after a still one), the input and, unless only the
// scenes are asked for, one file with the screen busy, across the link.
int Bench::measureOnLink(qint64 claimAt)
{
    int held = 0;
    for (int round = 0; round < _repeat; ++round) {
        std::fprintf(stderr, "still scene %d from %.1f s\n", round + 1, (monotonicUs() - claimAt) / 1e6);
        measureStill(_bare[QStringLiteral("webrtc_video_vp8_still_1080p30_latency_p50")],
                     _bare[QStringLiteral("webrtc_video_vp8_still_1080p30_latency_p95")]);
        std::fprintf(stderr, "busy scene %d from %.1f s\n", round + 1, (monotonicUs() - claimAt) / 1e6);
        const qint64 turnedBusy = monotonicUs();
        measureBusy(_bare[QStringLiteral("webrtc_video_vp8_busy_1080p30_latency_p50")]);
        // The scene scrolled until a second before it returned.
        _report->read();
        const double freeze = longestGapMs(_report->frames, turnedBusy, monotonicUs() - 1'000'000);
        print("e2e_longest_freeze", freeze, "ms", "%.0f");
        const double stillP50 = printedFigures["e2e_still_latency_p50"];
        held += printedFigures["e2e_busy_received_fps"] >= _link->busyFps && stillP50 > 0 &&
                        stillP50 <= printedFigures["e2e_one_way_delay"] + _link->stillOverDelayMs && freeze <= _link->longestFreezeMs
                    ? 1
                    : 0;
        paintBackground();
        sleepFor(2s);
    }
    // Rounds whose busy frame rate, still p50 and longest freeze all held.
    print("e2e_scenes_held", double(held), qPrintable(QStringLiteral("of %1").arg(_repeat)), "%.0f");
    measureInput();
    const bool sound = _scenesOnly || measureFileOnLink();
    _console.process().closeWriteChannel();
    _console.waitForExit(20s);
    printSenderLines(claimAt);
    return sound ? 0 : 1;
}

// A file from the console to the receiver while the receiver's screen scrolls: its MiB/s, the
// picture's frame rate meanwhile, and the raw data channel across the same link for the same bytes.
bool Bench::measureFileOnLink()
{
    const QString source = _consoleHome.filePath(QStringLiteral("andata.bin"));
    const QString digest = writePatternFile(source, _fileBytes);
    if (digest.isEmpty()) {
        std::fprintf(stderr, "cannot write the file to send\n");
        return false;
    }
    // The transfer scrolls the receiver's screen once the data flows.
    const std::optional<double> app = transferFile("e2e_file", false, source, digest);
    _painter->drawings();
    QFile::remove(source);
    if (!app) {
        return false;
    }
    const qint64 painted = std::count_if(_report->frames.begin(), _report->frames.end(), [&](const auto& frame) {
        return frame.atUs >= _transferStartUs && frame.atUs < _transferEndUs;
    });
    print("e2e_file", *app, "MiB/s");
    print("e2e_fps_during_file", painted / ((_transferEndUs - _transferStartUs) / 1e6), "fps");
    // The console's side is the raw reference's viewer, the receiver's its host.
    std::map<QString, double> raw = runFigures(
        QStringLiteral(BENCH_FILE_TRANSFER),
        {QStringLiteral("--raw-only"), QStringLiteral("--rounds"), QStringLiteral("1"), QStringLiteral("--bytes"),
         QString::number(_fileBytes), QStringLiteral("--address"), QString::fromLatin1(SessionLink::consoleAddress),
         QStringLiteral("--host-namespace"), _sessionLink->receiverSide().path()},
        &_sessionLink->consoleSide(), 3600s);
    if (raw[QStringLiteral("digests_match")] != 1) {
        std::fprintf(stderr, "the raw reference did not deliver the same bytes across the link\n");
        return false;
    }
    const double rawRate = raw[QStringLiteral("raw_data_channel_sender_window_viewer_to_host")];
    print("e2e_file_raw", rawRate, "MiB/s");
    print("e2e_file_ratio", rawRate > 0 ? *app / rawRate : -1, "", "%.2f");
    return true;
}

void Bench::printSenderLines(qint64 claimAt)
{
    // What the receiver's sender adapted to along the run and what the console's stages took: what
    // limits the busy scene.
    for (const auto& [atUs, text] : diagnosticsLines(_receiver.output())) {
        if (text.startsWith(QStringLiteral("[Zembra][desktop-video]")) || text.startsWith(QStringLiteral("[Zembra][video-sender]"))) {
            std::fprintf(stderr, "receiver at %.1f s: %s\n", (atUs - claimAt) / 1e6, qPrintable(text));
        }
    }
    for (const auto& [atUs, text] : diagnosticsLines(_console.output())) {
        if (text.startsWith(QStringLiteral("[Zembra][video-receiver]"))) {
            std::fprintf(stderr, "console at %.1f s: %s\n", (atUs - claimAt) / 1e6, qPrintable(text));
        }
    }
}

// The loopback scenes on X, then on the headless Wayland desktop, started by the script inside this
// process's namespace (the X run entered it) with this program run again as its command.
int runWithWayland(int repeat)
{
    const int x11 = Bench(Bench::Scope::scenes, repeat).run();
    if (x11 != 0) {
        return x11;
    }
    QStringList inner{QCoreApplication::applicationFilePath(), QStringLiteral("--repeat"), QString::number(repeat),
                      QStringLiteral("--wayland-desktop")};
    for (const auto& [name, value] : printedFigures) {
        inner << QStringLiteral("%1=%2").arg(QString::fromUtf8(name)).arg(value, 0, 'g', 10);
    }
    QProcess wayland;
    wayland.setProcessChannelMode(QProcess::ForwardedChannels);
    wayland.start(QStringLiteral(ZEMBRA_SOURCE_DIR "/tests/support/wayland/headless_gnome_session.sh"), inner);
    wayland.waitForFinished(-1);
    return wayland.exitStatus() == QProcess::NormalExit ? wayland.exitCode() : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // --file-transfer: only the session, the file transfer and the idle tab after it, for work on
    // those; --scenes: only the session's scenes and input; --claims: only the sessions' claims;
    // --repeat N: the still and busy scenes N times; --wayland: the loopback scenes on X, then on a
    // headless Wayland desktop.
    const QStringList arguments = application.arguments();
    const Bench::Scope scope = arguments.contains(QStringLiteral("--file-transfer")) ? Bench::Scope::files
                               : arguments.contains(QStringLiteral("--scenes"))     ? Bench::Scope::scenes
                               : arguments.contains(QStringLiteral("--claims"))     ? Bench::Scope::claims
                                                                                    : Bench::Scope::all;
    const qsizetype repeatAt = arguments.indexOf(QStringLiteral("--repeat"));
    const int repeat = repeatAt > 0 && repeatAt + 1 < arguments.size() ? std::max(1, arguments[repeatAt + 1].toInt()) : 1;
    // --wayland-desktop NAME=VALUE…: the Wayland run, inside the desktop, beside those X figures.
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--wayland-desktop")); at > 0) {
        if (qEnvironmentVariableIsEmpty("ZEMBRA_WAYLAND_INNER")) {
            std::fprintf(stderr, "--wayland-desktop runs only inside headless_gnome_session.sh (use --wayland)\n");
            return 2;
        }
        for (const QString& figure : arguments.mid(at + 1)) {
            const QStringList parts = figure.split(u'=');
            if (parts.size() == 2) {
                x11Figures[parts[0].toUtf8()] = parts[1].toDouble();
            }
        }
        figurePrefix = "e2e_wayland_";
        return Bench(Bench::Scope::scenes, repeat, nullptr, true).run();
    }
    // --link-profile NAME: one emulated link's session, in a process of its own (this one's
    // namespace and threads belong to the session before it).
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--link-profile")); at > 0) {
        const auto& profiles = linkProfiles();
        const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                          [&](const LinkProfile& p) { return p.name == arguments.value(at + 1); });
        if (profile == profiles.end()) {
            std::fprintf(stderr, "no link profile %s\n", qPrintable(arguments.value(at + 1)));
            return 2;
        }
        figurePrefix = "e2e_link_" + profile->name.toUtf8() + "_";
        return Bench(scope == Bench::Scope::scenes ? scope : Bench::Scope::all, repeat, &*profile).run();
    }
    // --links none|broadband|mobile|all: the emulated links that follow the loopback session, each
    // with the same --scenes and --repeat.
    const qsizetype linksAt = arguments.indexOf(QStringLiteral("--links"));
    const QString links = linksAt > 0 ? arguments.value(linksAt + 1) : QStringLiteral("all");
    QStringList chosen;
    for (const LinkProfile& profile : linkProfiles()) {
        if (links == QLatin1String("all") || links == profile.name) {
            chosen << profile.name;
        }
    }
    if (chosen.isEmpty() && links != QLatin1String("none")) {
        std::fprintf(stderr, "--links takes none, broadband, mobile or all, not %s\n", qPrintable(links));
        return 2;
    }
    if (arguments.contains(QStringLiteral("--wayland"))) {
        return runWithWayland(repeat);
    }
    // --only-links: the links' sessions without the loopback one before them.
    int code = arguments.contains(QStringLiteral("--only-links")) ? 0 : Bench(scope, repeat).run();
    const QString unavailable = chosen.isEmpty() ? QString() : linkUnavailable();
    if (!unavailable.isEmpty()) {
        std::fprintf(stderr, "the emulated links are skipped: %s\n", qPrintable(unavailable));
        chosen.clear();
    }
    for (const QString& name : chosen) {
        QProcess link;
        link.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList linkArguments{QStringLiteral("--link-profile"), name, QStringLiteral("--repeat"), QString::number(repeat)};
        if (scope == Bench::Scope::scenes) {
            linkArguments << QStringLiteral("--scenes");
        }
        link.start(QCoreApplication::applicationFilePath(), linkArguments);
        link.waitForFinished(-1);
        code = code != 0 ? code : (link.exitStatus() == QProcess::NormalExit ? link.exitCode() : 1);
    }
    return code;
}
