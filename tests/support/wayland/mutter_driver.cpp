/*
 * Reads pixels from a mutter monitor and clicks on it, over the D-Bus session bus. The constructor
 * opens one remote-desktop session with a screen-cast stream tied to it; click() sends its input
 * through that session and gives its coordinates relative to that stream. Reading a pixel leaves
 * this pair alone: each grab opens, starts and stops a screen-cast session of its own, and a
 * separate GStreamer process writes one raw frame to a temporary file.
 */
#include "tests/support/wayland/mutter_driver.h"

#include "tests/support/run_task.h"

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

namespace zembra::test {

namespace {

const QString rdService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString scService = QStringLiteral("org.gnome.Mutter.ScreenCast");

// Takes the object path out of a D-Bus reply. An error reply, or one without arguments, gives an
// empty string, which callers test instead of an error.
QString objectPath(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().first().value<QDBusObjectPath>().path()
               : QString();
}

// A screen-cast session recording the primary monitor; its node once it started.
struct Recording {
    QString sessionPath;
    QString streamPath;
    std::optional<uint> node;
};

// With start false it returns before Start is called, so that the caller can subscribe to the
// stream and then start it through the remote-desktop session. With start true it waits up to five
// seconds, and node stays empty if nothing was announced.
Recording record(QDBusConnection& bus, const QVariantMap& sessionOptions, bool start)
{
    Recording recording;
    QDBusInterface screenCast(scService, QStringLiteral("/org/gnome/Mutter/ScreenCast"), scService, bus);
    recording.sessionPath = objectPath(screenCast.call(QStringLiteral("CreateSession"), sessionOptions));
    if (recording.sessionPath.isEmpty()) {
        return recording;
    }
    QDBusInterface session(scService, recording.sessionPath, scService + QStringLiteral(".Session"), bus);
    recording.streamPath = objectPath(
        session.call(QStringLiteral("RecordMonitor"), QString(), QVariantMap{{QStringLiteral("cursor-mode"), 1u}}));
    if (!start) {
        return recording;
    }
    MutterNodeListener listener;
    // Subscribed before Start: a signal sent earlier than the subscription would be lost and the
    // wait below would time out.
    bus.connect(scService, recording.streamPath, scService + QStringLiteral(".Stream"),
                QStringLiteral("PipeWireStreamAdded"), &listener, SLOT(added(uint)));
    session.call(QStringLiteral("Start"));
    waitUntil([&] { return listener.node.has_value(); }, std::chrono::seconds(5));
    recording.node = listener.node;
    return recording;
}

}  // namespace

MutterDriver::MutterDriver() : _bus(QDBusConnection::sessionBus())
{
    QDBusInterface remoteDesktop(rdService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), rdService, _bus);
    _remoteDesktopPath = objectPath(remoteDesktop.call(QStringLiteral("CreateSession")));
    if (_remoteDesktopPath.isEmpty()) {
        return;
    }
    QDBusInterface session(rdService, _remoteDesktopPath, rdService + QStringLiteral(".Session"), _bus);
    const QString sessionId = session.property("SessionId").toString();
    MutterNodeListener listener;
    // The session id ties the cast to the remote-desktop session, whose Start below sets the
    // stream going too.
    Recording recording = record(_bus, {{QStringLiteral("remote-desktop-session-id"), sessionId}}, false);
    _bus.connect(scService, recording.streamPath, scService + QStringLiteral(".Stream"),
                 QStringLiteral("PipeWireStreamAdded"), &listener, SLOT(added(uint)));
    session.call(QStringLiteral("Start"));
    // The path is kept only once a node was announced, so started() stays false after a refusal or
    // a timeout.
    if (waitUntil([&] { return listener.node.has_value(); }, std::chrono::seconds(5))) {
        _streamPath = recording.streamPath;
    }
}

MutterDriver::~MutterDriver()
{
    if (!_remoteDesktopPath.isEmpty()) {
        QDBusInterface(rdService, _remoteDesktopPath, rdService + QStringLiteral(".Session"), _bus)
            .call(QStringLiteral("Stop"));
    }
}

std::optional<std::uint32_t> MutterDriver::pixel(int x, int y)
{
    // A new recording per grab: a running stream sends frames only on change.
    Recording recording = record(_bus, {}, true);
    std::optional<std::uint32_t> result;
    if (recording.node) {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("frame.bgrx"));
        QProcess grab;
        grab.start(QStringLiteral("gst-launch-1.0"),
                   {QStringLiteral("-q"), QStringLiteral("pipewiresrc"), QStringLiteral("path=%1").arg(*recording.node),
                    QStringLiteral("num-buffers=1"),
                    QStringLiteral("stream-properties=props,media.type=Video,media.category=Capture,media.role=Screen,"
                                   "node.dont-reconnect=true"),
                    QStringLiteral("!"), QStringLiteral("video/x-raw,format=BGRx,width=1920,height=1080"), QStringLiteral("!"),
                    QStringLiteral("filesink"), QStringLiteral("location=") + file});
        waitUntil([&] { return grab.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
        // A stream that delivers no frame leaves the pipeline running, so it is killed and reaped
        // before its output folder is removed.
        if (grab.state() != QProcess::NotRunning) {
            grab.kill();
            grab.waitForFinished();
        }
        QFile frame(file);
        if (frame.open(QIODevice::ReadOnly)) {
            const QByteArray data = frame.readAll();
            // The frame has 1920 pixels a row and 4 bytes a pixel: (960, 540) starts at (540 *
            // 1920 + 960) * 4 = 4151040. The bytes there are blue, green, red and an unused one,
            // so three must be present; a short or empty file gives no pixel.
            const qsizetype at = (qsizetype(y) * 1920 + x) * 4;
            if (data.size() >= at + 3) {
                result = std::uint32_t(std::uint8_t(data[at + 2])) << 16 | std::uint32_t(std::uint8_t(data[at + 1])) << 8
                         | std::uint8_t(data[at]);
            }
        }
    }
    QDBusInterface(scService, recording.sessionPath, scService + QStringLiteral(".Session"), _bus)
        .call(QStringLiteral("Stop"));
    return result;
}

bool MutterDriver::waitForDialog(int timeoutMs)
{
    const bool seen = waitUntil(
        [&] {
            const std::optional<std::uint32_t> centre = pixel(960, 540);
            // All three channels must exceed 0xE0: 0xFAFAFA counts as light, 0xE0E0E0 does not. A
            // failed grab counts as not light and is simply tried again.
            const bool light = centre && (*centre & 0xFF) > 0xE0 && ((*centre >> 8) & 0xFF) > 0xE0
                               && ((*centre >> 16) & 0xFF) > 0xE0;
            if (!light) {
                spin(std::chrono::milliseconds(200));
            }
            return light;
        },
        std::chrono::milliseconds(timeoutMs));
    // It lists the monitors and finishes its layout after it first shows.
    spin(std::chrono::milliseconds(500));
    return seen;
}

void MutterDriver::click(double x, double y)
{
    QDBusInterface session(rdService, _remoteDesktopPath, rdService + QStringLiteral(".Session"), _bus);
    session.call(QStringLiteral("NotifyPointerMotionAbsolute"), _streamPath, x, y);
    // Gives the motion time to take effect before the button goes down at the new position.
    spin(std::chrono::milliseconds(100));
    session.call(QStringLiteral("NotifyPointerButton"), 272, true);
    session.call(QStringLiteral("NotifyPointerButton"), 272, false);
    spin(std::chrono::milliseconds(300));
}

}  // namespace zembra::test
