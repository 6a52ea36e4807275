/*
 * Provides a private D-Bus daemon and a notification server to run on it. PrivateSessionBus
 * launches dbus-daemon, reads the address it prints and opens connections to that address.
 * FakeNotificationDaemon registers itself on such a connection, records what clients send to
 * Notify and emits the signals a test asks for. The bus therefore has to exist before the server,
 * and its address should be checked before connecting.
 */
#include "tests/support/fake_notification_daemon.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QUuid>

namespace zembra::test {

namespace {

// Serves as both the bus name and the interface name of the signals, since the two are identical
// for this service.
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage serverSignal(const QString& name)
{
    return QDBusMessage::createSignal(path, service, name);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const QString& socketFolder)
{
    _daemon.setProgram(QStringLiteral("dbus-daemon"));
    // Without forking, the daemon stays the direct child of this object, so the destructor can
    // stop it. The address goes to file descriptor 1, where the loop below reads it.
    QStringList arguments{QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                          QStringLiteral("--print-address=1")};
    if (!socketFolder.isEmpty()) {
        arguments << QStringLiteral("--address=unix:dir=") + socketFolder;
    }
    _daemon.setArguments(arguments);
    _daemon.setProcessChannelMode(QProcess::SeparateChannels);
    _daemon.start();
    if (!_daemon.waitForStarted(5000)) {
        _failure = QStringLiteral("dbus-daemon did not start: ") + _daemon.errorString();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // Waits up to 5 s for a complete line. If none came, the address normally stays empty and the
    // failure text is set instead.
    while (!_daemon.canReadLine() && clock.elapsed() < 5000) {
        _daemon.waitForReadyRead(100);
    }
    _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    if (_address.isEmpty()) {
        _failure = QStringLiteral("dbus-daemon printed no address");
    }
}

// Drops the client connections before ending the daemon they talk to, then kills the daemon if it
// has not ended within 3 s.
PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString& name : _connections) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        if (!_daemon.waitForFinished(3000)) {
            _daemon.kill();
            _daemon.waitForFinished(3000);
        }
    }
}

QDBusConnection PrivateSessionBus::connect(const QString& name)
{
    // Qt returns the existing connection when a name is reused, so the random suffix is what makes
    // each call open a new one.
    const QString unique = name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    _connections << unique;
    return QDBusConnection::connectToBus(_address, unique);
}

FakeNotificationDaemon::FakeNotificationDaemon(QDBusConnection bus, Options options)
    : _bus(std::move(bus)), _options(std::move(options)), _nextId(_options.firstId)
{
    // The object comes first, so a client that sees the service name can already call it. If the
    // object cannot be registered, the name is not requested.
    _registered = _bus.registerObject(path, this, QDBusConnection::ExportAllSlots) && _bus.registerService(service);
}

FakeNotificationDaemon::~FakeNotificationDaemon()
{
    if (_registered) {
        _bus.unregisterService(service);
        _bus.unregisterObject(path);
    }
}

QStringList FakeNotificationDaemon::GetCapabilities()
{
    ++_capabilityCalls;
    if (_options.hung) {
        // Tells QtDBus not to send the return value, so the caller gets no answer and the empty
        // list goes nowhere.
        setDelayedReply(true);
        return {};
    }
    return _options.capabilities;
}

uint FakeNotificationDaemon::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap&, int)
{
    // A replacement keeps its id and uses up no new one. With firstId 7001, two new notifications
    // get 7001 and 7002; replacing 7001 returns 7001 again, yet still adds a third record.
    const uint id = replacesId != 0 ? replacesId : _nextId++;
    _notifications.push_back({id, appName, replacesId, summary, body, actions});
    return id;
}

void FakeNotificationDaemon::CloseNotification(uint id)
{
    closeNotification(id, 3);
}

// QtDBus sends the return value as the first output and the reference parameters after it, in the
// order declared.
QString FakeNotificationDaemon::GetServerInformation(QString& vendor, QString& version, QString& protocolVersion)
{
    vendor = QStringLiteral("zembra-tests");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notification-daemon");
}

void FakeNotificationDaemon::invokeAction(uint serverId, const QString& actionKey)
{
    sendActionInvoked(_bus, serverId, actionKey);
}

void FakeNotificationDaemon::closeNotification(uint serverId, uint reason)
{
    QDBusMessage closed = serverSignal(QStringLiteral("NotificationClosed"));
    closed << serverId << reason;
    _bus.send(closed);
}

// The signal leaves from whichever connection is passed in, so a test can also send it from one
// that does not own the service name.
void sendActionInvoked(QDBusConnection& bus, uint serverId, const QString& actionKey)
{
    QDBusMessage invoked = serverSignal(QStringLiteral("ActionInvoked"));
    invoked << serverId << actionKey;
    bus.send(invoked);
}

}  // namespace zembra::test
