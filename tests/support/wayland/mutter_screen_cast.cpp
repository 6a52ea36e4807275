/*
 * Opens a mutter screen cast tied to a remote-desktop session and keeps the PipeWire node id that
 * mutter announces for it. start() makes the D-Bus calls in a fixed order: both sessions, the
 * recorded stream, the signal subscription, then Start on the remote-desktop session, which also
 * starts the cast. A failing step goes through fail(), which stores the message and stops whatever
 * was started. movePointer() needs the session and stream paths that start() stored.
 */
#include "tests/support/wayland/mutter_screen_cast.h"

#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zembra::test {

namespace {

const QString kScreenCast = QStringLiteral("org.gnome.Mutter.ScreenCast");
const QString kRemoteDesktop = QStringLiteral("org.gnome.Mutter.RemoteDesktop");

}  // namespace

MutterScreenCast::~MutterScreenCast()
{
    stop();
}

bool MutterScreenCast::start(CursorMode cursor)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface remoteDesktop(kRemoteDesktop, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), kRemoteDesktop, bus);
    const QDBusReply<QDBusObjectPath> remoteSession = remoteDesktop.call(QStringLiteral("CreateSession"));
    if (!remoteSession.isValid()) {
        return fail(QStringLiteral("RemoteDesktop.CreateSession: ") + remoteSession.error().message());
    }
    _remoteDesktopPath = remoteSession.value().path();
    QDBusInterface remoteProperties(kRemoteDesktop, _remoteDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"), bus);
    // Read through an explicit Get so that a failure comes back as an error with a message. The id
    // links the two sessions below.
    const QDBusReply<QDBusVariant> sessionId =
        remoteProperties.call(QStringLiteral("Get"), kRemoteDesktop + QStringLiteral(".Session"), QStringLiteral("SessionId"));
    if (!sessionId.isValid()) {
        return fail(QStringLiteral("RemoteDesktop SessionId: ") + sessionId.error().message());
    }

    QDBusInterface screenCast(kScreenCast, QStringLiteral("/org/gnome/Mutter/ScreenCast"), kScreenCast, bus);
    const QDBusReply<QDBusObjectPath> castSession = screenCast.call(
        QStringLiteral("CreateSession"),
        QVariantMap{{QStringLiteral("remote-desktop-session-id"), sessionId.value().variant().toString()}});
    if (!castSession.isValid()) {
        return fail(QStringLiteral("ScreenCast.CreateSession: ") + castSession.error().message());
    }
    QDBusInterface session(kScreenCast, castSession.value().path(), kScreenCast + QStringLiteral(".Session"), bus);
    // An empty connector is the primary monitor.
    const QDBusReply<QDBusObjectPath> stream =
        session.call(QStringLiteral("RecordMonitor"), QString(),
                     QVariantMap{{QStringLiteral("cursor-mode"), QVariant::fromValue(std::uint32_t(cursor))}});
    if (!stream.isValid()) {
        return fail(QStringLiteral("RecordMonitor: ") + stream.error().message());
    }
    _streamPath = stream.value().path();
    // Must come before Start, or the announcement could pass unheard and _nodeId would stay 0.
    bus.connect(kScreenCast, _streamPath, kScreenCast + QStringLiteral(".Stream"), QStringLiteral("PipeWireStreamAdded"),
                this, SLOT(streamAdded(uint)));

    QDBusInterface remote(kRemoteDesktop, _remoteDesktopPath, kRemoteDesktop + QStringLiteral(".Session"), bus);
    const QDBusMessage started = remote.call(QStringLiteral("Start"));
    if (started.type() == QDBusMessage::ErrorMessage) {
        return fail(QStringLiteral("RemoteDesktop.Start: ") + started.errorMessage());
    }
    // Set before the wait, so that a timeout there makes fail() send Stop for the session that is
    // already running. Earlier failures leave it false and send nothing.
    _started = true;
    if (!waitUntil([&] { return _nodeId != 0; }, std::chrono::seconds(5))) {
        return fail(QStringLiteral("mutter announced no PipeWire stream"));
    }
    return true;
}

void MutterScreenCast::stop()
{
    // Clearing _started makes a second call do nothing, so an explicit stop() followed by the
    // destructor sends Stop once.
    if (_started) {
        QDBusInterface remote(kRemoteDesktop, _remoteDesktopPath, kRemoteDesktop + QStringLiteral(".Session"),
                              QDBusConnection::sessionBus());
        remote.call(QStringLiteral("Stop"));
        _started = false;
    }
}

bool MutterScreenCast::movePointer(double x, double y)
{
    QDBusInterface remote(kRemoteDesktop, _remoteDesktopPath, kRemoteDesktop + QStringLiteral(".Session"),
                          QDBusConnection::sessionBus());
    return remote.call(QStringLiteral("NotifyPointerMotionAbsolute"), _streamPath, x, y).type() !=
           QDBusMessage::ErrorMessage;
}

int MutterScreenCast::connectPipeWire()
{
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR") + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed struct supplies: with
    // the 108 bytes of sun_path on Linux, 107 characters fit and 108 are refused.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

void MutterScreenCast::streamAdded(uint nodeId)
{
    _nodeId = nodeId;
}

// Returns false in every case, so that start() can report an error and leave in one statement.
bool MutterScreenCast::fail(const QString& error)
{
    _error = error;
    stop();
    return false;
}

}  // namespace zembra::test
