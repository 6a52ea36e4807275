#include "bench/e2e_session/session_link.h"

#include "bench/common/bench_loop.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace zembra::bench {

namespace {

constexpr const char* kReceiverGateway = "10.77.0.1";
constexpr const char* kConsoleGateway = "10.77.1.1";
constexpr const char* kReceiverNet = "10.77.0.0/30";
constexpr const char* kConsoleNet = "10.77.1.0/30";
// The receiver's veth here and there, the hub's tap and the filter's tap.
constexpr const char* kReceiverLink = "zt0";
constexpr const char* kReceiverInside = "zr0";
constexpr const char* kConsoleLink = "zu0";
constexpr const char* kConsoleInside = "zc0";
constexpr const char* kHubTap = "zta0";
constexpr const char* kFilterTap = "ztb0";
constexpr const char* kReceiverBridge = "zbr0";
constexpr const char* kGatewayBridge = "zbr1";

QString latin(const char* text)
{
    return QString::fromLatin1(text);
}

// One `ip` command per line, here or inside a namespace; the first failure.
QString runIp(const std::vector<std::pair<QString, const test::NetworkNamespace*>>& commands)
{
    for (const auto& [command, space] : commands) {
        if (const QString failed = test::runProgram(QStringLiteral("ip"), command.split(u' '), {}, space); !failed.isEmpty()) {
            return failed;
        }
    }
    return {};
}

// The link's programs end with this process, however it ends; inside `space` when given.
void endWithParent(QProcess& process, const test::NetworkNamespace* space = nullptr)
{
    process.setChildProcessModifier([path = space ? space->path().toLocal8Bit() : QByteArray()] {
        if (!path.isEmpty()) {
            const int handle = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

}  // namespace

const std::vector<LinkProfile>& linkProfiles()
{
    static const std::vector<LinkProfile> profiles{
        {.name = QStringLiteral("broadband"), .delayMs = 15, .jitterMs = 0, .bytesPerSecond = 20'000'000 / 8, .lossPercent = 0.1,
         .busyFps = 25, .stillOverDelayMs = 15, .longestFreezeMs = 300},
        {.name = QStringLiteral("mobile"), .delayMs = 40, .jitterMs = 10, .bytesPerSecond = 4'000'000 / 8, .lossPercent = 1.0,
         .busyFps = 15, .stillOverDelayMs = 40, .longestFreezeMs = 1000},
    };
    return profiles;
}

QString linkUnavailable()
{
    if (::geteuid() != 0) {
        return QStringLiteral("the emulated links need root (network namespaces, taps and bridges)");
    }
    for (const char* program : {"vde_switch", "wirefilter", "turnserver", "ping", "ip", "nft"}) {
        if (QStandardPaths::findExecutable(latin(program)).isEmpty() &&
            QStandardPaths::findExecutable(latin(program), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()) {
            return QStringLiteral("the emulated links need %1 (scripts/install-deps installs it)").arg(latin(program));
        }
    }
    return {};
}

SessionLink::~SessionLink()
{
    for (QProcess* process : {&_relay, &_filter, &_feed, &_hub}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

QString SessionLink::create(const LinkProfile& profile, quint16 backendPort)
{
    if (!_folder.isValid()) {
        return QStringLiteral("no folder for the hub's socket");
    }
    for (test::NetworkNamespace* side : {&_receiver, &_console}) {
        if (const QString made = side->create(); !made.isEmpty()) {
            return made;
        }
    }
    QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
    if (!forwarding.open(QIODevice::WriteOnly) || forwarding.write("1") != 1) {
        return QStringLiteral("this namespace does not forward");
    }
    forwarding.close();
    const QString made = runIp({
        {QStringLiteral("link add %1 type veth peer name %2 netns %3").arg(latin(kReceiverLink), latin(kReceiverInside), _receiver.path()), nullptr},
        {QStringLiteral("link add %1 type veth peer name %2 netns %3").arg(latin(kConsoleLink), latin(kConsoleInside), _console.path()), nullptr},
        {QStringLiteral("link add %1 type bridge").arg(latin(kReceiverBridge)), nullptr},
        {QStringLiteral("link add %1 type bridge").arg(latin(kGatewayBridge)), nullptr},
        {QStringLiteral("tuntap add mode tap name %1").arg(latin(kHubTap)), nullptr},
        {QStringLiteral("tuntap add mode tap name %1").arg(latin(kFilterTap)), nullptr},
        {QStringLiteral("link set %1 master %2").arg(latin(kReceiverLink), latin(kReceiverBridge)), nullptr},
        {QStringLiteral("link set %1 master %2").arg(latin(kHubTap), latin(kReceiverBridge)), nullptr},
        {QStringLiteral("link set %1 master %2").arg(latin(kFilterTap), latin(kGatewayBridge)), nullptr},
        {QStringLiteral("addr add %1/30 dev %2").arg(latin(kReceiverGateway), latin(kGatewayBridge)), nullptr},
        {QStringLiteral("addr add %1/30 dev %2").arg(latin(kConsoleGateway), latin(kConsoleLink)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kReceiverLink)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kConsoleLink)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kReceiverBridge)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kGatewayBridge)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kHubTap)), nullptr},
        {QStringLiteral("link set %1 up").arg(latin(kFilterTap)), nullptr},
        {QStringLiteral("addr add %1/30 dev %2").arg(latin(receiverAddress), latin(kReceiverInside)), &_receiver},
        {QStringLiteral("link set %1 up").arg(latin(kReceiverInside)), &_receiver},
        {QStringLiteral("route add %1 via %2").arg(latin(kConsoleNet), latin(kReceiverGateway)), &_receiver},
        {QStringLiteral("addr add %1/30 dev %2").arg(latin(consoleAddress), latin(kConsoleInside)), &_console},
        {QStringLiteral("link set %1 up").arg(latin(kConsoleInside)), &_console},
        {QStringLiteral("route add %1 via %2").arg(latin(kReceiverNet), latin(kConsoleGateway)), &_console},
    });
    if (!made.isEmpty()) {
        return made;
    }
    for (const auto& [side, gateway, link] : {std::tuple{&_receiver, kReceiverGateway, kReceiverInside},
                                              std::tuple{&_console, kConsoleGateway, kConsoleInside}}) {
        if (const QString carried = side->carryBackend(backendPort, latin(gateway), latin(link)); !carried.isEmpty()) {
            return carried;
        }
    }
    _profile = profile;
    const QString hub = _folder.filePath(QStringLiteral("hub"));
    const QString log = _folder.filePath(QStringLiteral("link.log"));
    // Each program's console reads its stdin: the hub's is a pipe this process holds open, the
    // filter's a pipe from a sleep that never ends; all they write goes to a log.
    _hub.setStandardOutputFile(log, QIODevice::Append);
    _hub.setStandardErrorFile(log, QIODevice::Append);
    endWithParent(_hub);
    _hub.start(QStringLiteral("vde_switch"), {QStringLiteral("--hub"), QStringLiteral("--tap"), latin(kHubTap), QStringLiteral("--sock"), hub});
    if (!_hub.waitForStarted(5000) || !waitFor([&] { return QFile::exists(QDir(hub).filePath(QStringLiteral("ctl"))); }, 5s)) {
        return QStringLiteral("vde_switch did not start");
    }
    return startFilter(false);
}

QString SessionLink::startFilter(bool relayed)
{
    // wirefilter now and then comes up delaying one direction only: a round trip that short
    // starts it again.
    const double asked = _profile.delayMs * (relayed ? 0.5 : 1.0);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (const QString failed = runFilter(relayed); !failed.isEmpty()) {
            return failed;
        }
        const double measured = oneWayDelayMs(10);
        if (measured >= 0.75 * asked) {
            return {};
        }
        std::fprintf(stderr, "the wire filter delays %.1f ms each way where %.1f were asked: started again; it said\n%s\n", measured,
                     asked, qPrintable(filterSettings()));
        stopFilter();
    }
    return QStringLiteral("the wire filter does not delay both directions");
}

QString SessionLink::filterSettings() const
{
    QLocalSocket management;
    management.connectToServer(_folder.filePath(QStringLiteral("filter.mgmt")));
    if (!management.waitForConnected(2000)) {
        return QStringLiteral("(no management socket)");
    }
    management.write("showinfo\n");
    QByteArray answer;
    // The answer ends with its status line.
    waitFor([&] { return answer += management.readAll(), answer.contains("1000 Success"); }, 2s);
    return QString::fromLocal8Bit(answer);
}

void SessionLink::stopFilter()
{
    for (QProcess* process : {&_filter, &_feed}) {
        process->kill();
        process->waitForFinished(5000);
    }
    // Killed, it leaves its socket behind, which the next one could not take.
    QFile::remove(_folder.filePath(QStringLiteral("filter.mgmt")));
}

QString SessionLink::runFilter(bool relayed)
{
    const QString hub = _folder.filePath(QStringLiteral("hub"));
    const QString log = _folder.filePath(QStringLiteral("link.log"));
    const double share = relayed ? 0.5 : 1.0;
    _feed.setStandardOutputProcess(&_filter);
    _filter.setStandardOutputFile(log, QIODevice::Append);
    _filter.setStandardErrorFile(log, QIODevice::Append);
    endWithParent(_feed);
    endWithParent(_filter);
    const QString delay = _profile.jitterMs > 0 ? QStringLiteral("%1+%2U").arg(_profile.delayMs * share).arg(_profile.jitterMs * share)
                                                : QString::number(_profile.delayMs * share);
    _feed.start(QStringLiteral("sleep"), {QStringLiteral("infinity")});
    _filter.start(QStringLiteral("wirefilter"),
                  {QStringLiteral("-v"), QStringLiteral("%1:tap://%2").arg(hub, latin(kFilterTap)), QStringLiteral("-M"),
                   _folder.filePath(QStringLiteral("filter.mgmt")), QStringLiteral("-d"), delay,
                   QStringLiteral("-b"), QString::number(_profile.bytesPerSecond), QStringLiteral("-l"),
                   QString::number(_profile.lossPercent * share)});
    if (!_feed.waitForStarted(5000) || !_filter.waitForStarted(5000)) {
        return QStringLiteral("wirefilter did not start");
    }
    // The link is up once a ping crosses it.
    if (!waitFor([&] { return oneWayDelayMs(1) > 0; }, 10s)) {
        QFile written(log);
        written.open(QIODevice::ReadOnly);
        return QStringLiteral("no ping crosses the link: ") + QString::fromLocal8Bit(written.readAll());
    }
    return {};
}

QString SessionLink::setRelayed(bool relayed)
{
    stopFilter();
    return startFilter(relayed);
}

QString SessionLink::startRelay()
{
    const QString log = _folder.filePath(QStringLiteral("turn.log"));
    endWithParent(_relay, &_console);
    _relay.setStandardOutputFile(QProcess::nullDevice());
    _relay.setStandardErrorFile(QProcess::nullDevice());
    const QString address = latin(consoleAddress);
    _relay.start(QStringLiteral("turnserver"),
                 {QStringLiteral("-n"), QStringLiteral("--listening-ip=") + address, QStringLiteral("--relay-ip=") + address,
                  QStringLiteral("--listening-port=3478"), QStringLiteral("--lt-cred-mech"), QStringLiteral("--user=zembra:zembra"),
                  QStringLiteral("--realm=zembra.bench"), QStringLiteral("--fingerprint"), QStringLiteral("--no-tls"),
                  QStringLiteral("--no-dtls"), QStringLiteral("--no-cli"), QStringLiteral("--no-multicast-peers"),
                  QStringLiteral("--pidfile=") + _folder.filePath(QStringLiteral("turn.pid")),
                  QStringLiteral("--db=") + _folder.filePath(QStringLiteral("turn.db")), QStringLiteral("--log-file=") + log,
                  QStringLiteral("--simple-log"), QStringLiteral("--no-stdout-log")});
    if (!_relay.waitForStarted(5000)) {
        return QStringLiteral("turnserver did not start");
    }
    // Listening once it takes a TCP connection on its port (it serves both).
    const bool listening = waitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(address, 3478);
            return probe.waitForConnected(100);
        },
        10s);
    return listening ? QString() : QStringLiteral("turnserver did not listen");
}

QString SessionLink::relayUrl() const
{
    return QStringLiteral("turn:%1:3478?transport=udp").arg(latin(consoleAddress));
}

double SessionLink::oneWayDelayMs(int count) const
{
    QProcess ping;
    _receiver.join(ping);
    ping.start(QStringLiteral("ping"), {QStringLiteral("-n"), QStringLiteral("-c"), QString::number(count), QStringLiteral("-i"),
                                        QStringLiteral("0.2"), QStringLiteral("-W"), QStringLiteral("2"), latin(consoleAddress)});
    if (!ping.waitForFinished(10'000 + count * 500)) {
        ping.kill();
        ping.waitForFinished();
        return -1;
    }
    static const QRegularExpression time(QStringLiteral(R"(time=([0-9.]+) ms)"));
    QList<double> trips;
    for (auto match = time.globalMatch(QString::fromLocal8Bit(ping.readAllStandardOutput())); match.hasNext();) {
        trips << match.next().captured(1).toDouble();
    }
    if (trips.isEmpty()) {
        return -1;
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2] / 2;
}

}  // namespace zembra::bench
