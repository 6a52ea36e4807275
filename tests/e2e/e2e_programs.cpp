#include "tests/e2e/e2e_programs.h"

#include "app/config/build_settings.h"
#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUuid>
#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zembra::test {

QString enterOwnNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return QStringLiteral("cannot create a network namespace (needs root): ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(socket, SIOCSIFFLAGS, &request) == 0);
    if (socket >= 0) {
        ::close(socket);
    }
    return up ? QString() : QStringLiteral("the namespace's loopback does not come up");
}

QString dropPeerTraffic(bool drop, quint16 port)
{
    const QString rules = drop ? QStringLiteral("add table inet zembra_cut\n"
                                                "add chain inet zembra_cut output { type filter hook output priority 0; }\n"
                                                "add rule inet zembra_cut output tcp dport %1 accept\n"
                                                "add rule inet zembra_cut output tcp sport %1 accept\n"
                                                "add rule inet zembra_cut output meta l4proto { tcp, udp } drop\n")
                                     .arg(port)
                               : QStringLiteral("delete table inet zembra_cut\n");
    return runNft(rules);
}

std::unique_ptr<BackendProcess> startBuildBackend(BackendConfig config)
{
    const QUrl address(QString::fromUtf8(build_settings::apiBaseUrl));
    config.packages = {{.id = QString::fromUtf8(build_settings::deploymentPackageId),
                        .token = QString::fromUtf8(build_settings::deploymentPackageToken),
                        .tenantId = config.tenants.front().id}};
    config.port = quint16(address.port());
    return BackendProcess::start(config);
}

QProcessEnvironment desktopEnvironment(const QString& home, const QString& busAddress, const QString& display)
{
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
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
    setActivationEnvironment(busAddress, environment);
    return environment;
}

QString unlockKeyring(const QProcessEnvironment& environment)
{
    QProcess keyring;
    keyring.setProcessEnvironment(environment);
    keyring.start(QStringLiteral("sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null")});
    if (!keyring.waitForFinished(20000) || keyring.exitCode() != 0) {
        return QStringLiteral("gnome-keyring-daemon failed: ") + QString::fromLocal8Bit(keyring.readAllStandardError());
    }
    return {};
}

E2eProgram::E2eProgram()
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

E2eProgram::~E2eProgram()
{
    if (running()) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
}

bool E2eProgram::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    _process.setProcessEnvironment(environment);
    _process.start(program, arguments);
    return _process.waitForStarted(10000);
}

QString E2eProgram::output()
{
    _output += _process.readAll();
    return QString::fromUtf8(_output);
}

bool E2eProgram::waitForOutput(const QString& text, std::chrono::milliseconds limit)
{
    return waitUntil([&] { return output().contains(text); }, limit);
}

bool E2eProgram::waitForExit(std::chrono::milliseconds limit)
{
    const bool ended = waitUntil([&] { return !running(); }, limit);
    output();
    return ended;
}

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
                line[x] = QRgb(XGetPixel(shot, x, y)) | 0xff000000u;
            }
        }
        XDestroyImage(shot);
    }
    XCloseDisplay(display);
    return image;
}

QRect areaOfColor(const QImage& image, QColor color, int minimumPixels)
{
    QRect area;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (nearColor(QColor(line[x]), color)) {
                area |= QRect(x, y, 1, 1);
                ++count;
            }
        }
    }
    return count >= minimumPixels ? area : QRect();
}

bool nearColor(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

QString runNft(const QString& rules)
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
    if (!nft.waitForStarted(5000)) {
        return QStringLiteral("nft is not installed");
    }
    nft.write(rules.toUtf8());
    nft.closeWriteChannel();
    if (!nft.waitForFinished(10000) || nft.exitCode() != 0) {
        return QStringLiteral("nft failed: ") + QString::fromLocal8Bit(nft.readAllStandardError());
    }
    return {};
}

void setActivationEnvironment(const QString& busAddress, const QProcessEnvironment& environment)
{
    const QString name = QStringLiteral("activation-environment-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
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
        bus.call(update, QDBus::Block, 10000);
    }
    QDBusConnection::disconnectFromBus(name);
}

}  // namespace zembra::test
