/*
 * Runs the portal's start sequence as a chain of asynchronous steps: read version and cursor
 * modes, create the session, select devices, select sources, start, open the PipeWire remote. Each
 * step is launched from the answer to the one before, and finish or end settles the state and runs
 * the callbacks waiting in start. A generation number that moves with each start and end lets late
 * answers be recognised and dropped. While the session runs, notify feeds a queue that keeps a
 * single call in flight.
 */
#include "runner/desktop/wayland/portal_session.h"

#include "platform/webrtc/rtc_screen_cast_source.h"
#include "runner/desktop/wayland/portal_request.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <cstdio>

#include <fcntl.h>

namespace zembra {

namespace {

const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint monitorSource = 1;
constexpr uint cursorEmbedded = 1;
constexpr uint cursorMetadata = 2;
// Remembered until the person revokes it.
constexpr uint persistUntilRevoked = 2;
// Per call: available makes up to two blocking calls, so it can take about four seconds.
constexpr int lookTimeoutMs = 2000;

QDBusMessage propertyGet(const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
    message.setArguments({interface, name});
    return message;
}

// An error or empty reply gives an invalid QVariant. available tests for that, while the start
// sequence reads it as 0 through toUInt.
QVariant propertyValue(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// A pair of integers, (ii) on the bus.
std::optional<QPoint> pairOf(const QVariant& value)
{
    // A property that is not there arrives as an invalid QVariant and ends here.
    if (!value.canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument argument = value.value<QDBusArgument>();
    // The type is checked first because the reads below assume a structure.
    if (argument.currentType() != QDBusArgument::StructureType) {
        return std::nullopt;
    }
    int first = 0;
    int second = 0;
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return QPoint(first, second);
}

// The first stream of Start's "streams", a(ua{sv}).
std::optional<PortalSession::Stream> firstStream(const QVariant& streams)
{
    if (!streams.canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument argument = streams.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType) {
        return std::nullopt;
    }
    std::optional<PortalSession::Stream> first;
    argument.beginArray();
    // Later streams are still read in full, though not used, because the argument is a cursor that
    // has to reach the end of the array before endArray.
    while (!argument.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> node >> properties;
        argument.endStructure();
        if (first) {
            continue;
        }
        // A missing position counts as 0,0. Without a size the whole geometry stays null, position
        // included.
        const QPoint position = pairOf(properties.value(QStringLiteral("position"))).value_or(QPoint());
        const std::optional<QPoint> size = pairOf(properties.value(QStringLiteral("size")));
        first = PortalSession::Stream{
            .nodeId = node,
            .geometry = size ? QRect(position, QSize(size->x(), size->y())) : QRect(),
        };
    }
    argument.endArray();
    return first;
}

}  // namespace

// _portalWatcher is built from _bus, so _bus must stay declared before it.
PortalSession::PortalSession(Options options)
    : _bus(std::move(options.bus)),
      _restoreToken(std::move(options.restoreToken)),
      _portalWatcher(PortalRequest::service, _bus, QDBusServiceWatcher::WatchForUnregistration)
{
    // If the portal leaves the bus, no Closed signal can be expected from it, so its disappearance
    // ends the session too.
    connect(&_portalWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { end(); });
}

// Callbacks still waiting for a start are dropped without being run.
PortalSession::~PortalSession()
{
    closeSession();
}

bool PortalSession::available(QDBusConnection bus)
{
    if (!bus.isConnected()) {
        return false;
    }
    // A readable property shows that its interface exists; the device and source types it lists
    // are not examined.
    return propertyValue(bus.call(propertyGet(remoteDesktop, QStringLiteral("AvailableDeviceTypes")), QDBus::Block,
                                  lookTimeoutMs))
               .isValid()
           && propertyValue(bus.call(propertyGet(screenCast, QStringLiteral("AvailableSourceTypes")), QDBus::Block,
                                     lookTimeoutMs))
                  .isValid();
}

bool PortalSession::inputGranted() const
{
    // Both bits are needed: a grant of 1 (keyboard alone) fails and 3 passes.
    constexpr std::uint32_t both = keyboardDevice | pointerDevice;
    return running() && (_devices & both) == both;
}

// Callers that arrive during a start join its queue, so they share one dialog and one answer.
void PortalSession::start(std::function<void()> done)
{
    if (running()) {
        done();
        return;
    }
    _waiting.push_back(std::move(done));
    if (starting()) {
        return;
    }
    _state = State::starting;
    // Moves on before the first call, because every answer handler captures the number to compare
    // with later.
    ++_generation;
    readVersion();
}

// Wraps the handler of a portal request. A stale answer is ignored; a refusal or cancellation in
// the current start finishes it as not granted; on success the results go on to the next step.
std::function<void(uint, const QVariantMap&)> PortalSession::step(std::function<void(const QVariantMap&)> then)
{
    return [this, generation = _generation, then = std::move(then)](uint response, const QVariantMap& results) {
        // The state is checked as well because finish leaves the generation unchanged: a late
        // answer to a start that already finished still carries the current number.
        if (generation != _generation || !starting()) {
            return;
        }
        if (response != PortalRequest::success) {
            finish(false);
            return;
        }
        then(results);
    };
}

void PortalSession::readVersion()
{
    // Both looks are asynchronous: the portal may be slow, and nothing may wait on it here.
    auto* version = new QDBusPendingCallWatcher(_bus.asyncCall(propertyGet(remoteDesktop, QStringLiteral("version"))), this);
    connect(version, &QDBusPendingCallWatcher::finished, this, [this, generation = _generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // An end during the look has already run the waiting callbacks, so the chain just stops.
        if (generation != _generation) {
            return;
        }
        // A failed look counts as version 1, which leaves out the options that selectDevices adds
        // from version 2 on.
        _remoteDesktopVersion = std::max(1u, propertyValue(w->reply()).toUInt());
        auto* modes = new QDBusPendingCallWatcher(
            _bus.asyncCall(propertyGet(screenCast, QStringLiteral("AvailableCursorModes"))), this);
        connect(modes, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* m) {
            m->deleteLater();
            if (generation != _generation) {
                return;
            }
            const uint available = propertyValue(m->reply()).toUInt();
            // Metadata is preferred to embedded: available modes 3 give 2, and 1 gives 1. If
            // neither is offered the mode is 0, and selectSources leaves the option out.
            _cursorMode = (available & cursorMetadata) ? cursorMetadata : (available & cursorEmbedded) ? cursorEmbedded : 0;
            createSession();
        });
    });
}

void PortalSession::createSession()
{
    static quint64 sessions = 0;
    // The counter gives every start of this process its own session token.
    const QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("zembra%1").arg(++sessions)}};
    PortalRequest::call(_bus, remoteDesktop, QStringLiteral("CreateSession"), {}, options,
                        step([this](const QVariantMap& results) {
                            _handle = results.value(QStringLiteral("session_handle")).toString();
                            // Without a handle no later call could name the session, so the start
                            // fails here.
                            if (_handle.isEmpty()) {
                                finish(false);
                                return;
                            }
                            // Subscribed before the next step, so a session closed while the start
                            // is still going on is noticed too.
                            _bus.connect(PortalRequest::service, _handle, sessionInterface, QStringLiteral("Closed"),
                                         this, SLOT(handleClosed(QVariantMap)));
                            selectDevices();
                        }),
                        this);
}

void PortalSession::selectDevices()
{
    QVariantMap options{{QStringLiteral("types"), uint(keyboardDevice | pointerDevice)}};
    if (_remoteDesktopVersion >= 2) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        // Read afresh at each start, so a token stored by an earlier start of this object is used.
        // Without one the options simply lack it.
        if (const std::optional<QString> token = _restoreToken.read()) {
            options.insert(QStringLiteral("restore_token"), *token);
        }
    }
    PortalRequest::call(_bus, remoteDesktop, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(_handle))},
                        options, step([this](const QVariantMap&) { selectSources(); }), this);
}

void PortalSession::selectSources()
{
    // One monitor at most, which fits firstStream taking a single stream.
    QVariantMap options{{QStringLiteral("types"), monitorSource}, {QStringLiteral("multiple"), false}};
    if (_cursorMode) {
        options.insert(QStringLiteral("cursor_mode"), _cursorMode);
    }
    PortalRequest::call(_bus, screenCast, QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(_handle))},
                        options, step([this](const QVariantMap&) { startSession(); }), this);
}

void PortalSession::startSession()
{
    PortalRequest::call(
        _bus, remoteDesktop, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(_handle)), QString()}, {},
        step([this](const QVariantMap& results) {
            // The grant may hold fewer devices than were asked for. The session runs all the same,
            // and inputGranted tells the difference.
            _devices = results.value(QStringLiteral("devices")).toUInt();
            _stream = firstStream(results.value(QStringLiteral("streams")));
            const QString token = results.value(QStringLiteral("restore_token")).toString();
            // A token that cannot be stored is only reported; the session itself does not depend
            // on it.
            if (_remoteDesktopVersion >= 2 && !token.isEmpty() && !_restoreToken.write(token)) {
                std::fprintf(stderr, "portal restore token: %s cannot be written\n", qPrintable(_restoreToken.path()));
            }
            // Granted without a usable stream: the session runs, but there is nothing to capture
            // and PortalEventSource posts nothing.
            if (!_stream) {
                finish(true);
                return;
            }
            openPipeWireRemote();
        }),
        this);
}

void PortalSession::openPipeWireRemote()
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, screenCast, QStringLiteral("OpenPipeWireRemote"));
    message.setArguments({QVariant::fromValue(QDBusObjectPath(_handle)), QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation = _generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Checked before the descriptor is copied, so an answer to an old start leaves no open
        // copy behind.
        if (generation != _generation || !starting()) {
            return;
        }
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // The reply's descriptor closes with it; the capture gets a copy of its own.
        const int fd = reply.isError() || !reply.value().isValid()
                           ? -1
                           : ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "portal OpenPipeWireRemote: %s\n", qPrintable(reply.error().message()));
            // The grant stands, but without the remote the stream cannot be captured, so it is
            // forgotten while the session counts as running.
            _stream.reset();
            finish(true);
            return;
        }
        // Handed over before finish, so the waiting callbacks find the capture source already set.
        RtcScreenCastSource::use({.pipeWireFd = fd, .nodeId = _stream->nodeId, .geometry = _stream->geometry});
        // Remembers that the capture source was set here, so that end and closeSession clear it
        // once and only then.
        _streamHandedOver = true;
        finish(true);
    });
}

// Ends a start. A refusal also closes a session that was already created and returns to idle, from
// which start can be called again.
void PortalSession::finish(bool granted)
{
    if (granted) {
        _state = State::running;
    } else {
        closeSession();
        _state = State::idle;
        _devices = 0;
        _stream.reset();
    }
    // The list is emptied before the callbacks run and the state is already final, so a callback
    // may call start again without changing the list being walked.
    for (const std::function<void()>& done : std::exchange(_waiting, {})) {
        done();
    }
}

void PortalSession::handleClosed(const QVariantMap&)
{
    end();
}

// For a session that ended from outside: the portal closed it or went away, so no Close is sent.
// It may be told twice, by the Closed signal and by the portal leaving the bus; the second call
// finds the state idle and returns.
void PortalSession::end()
{
    if (_state == State::idle) {
        return;
    }
    // Outdates the answers still on their way, including that of the notification in flight.
    ++_generation;
    // Requests still open are dropped without an answer; the callbacks of start are run below
    // instead.
    for (PortalRequest* request : findChildren<PortalRequest*>(Qt::FindDirectChildrenOnly)) {
        request->deleteLater();
    }
    if (!_handle.isEmpty()) {
        _bus.disconnect(PortalRequest::service, _handle, sessionInterface, QStringLiteral("Closed"), this,
                        SLOT(handleClosed(QVariantMap)));
        _handle.clear();
    }
    if (_streamHandedOver) {
        RtcScreenCastSource::clear();
        _streamHandedOver = false;
    }
    _state = State::idle;
    _devices = 0;
    _stream.reset();
    _notifications.clear();
    // Callbacks of a start that was cut short run too, and find running() false.
    for (const std::function<void()>& done : std::exchange(_waiting, {})) {
        done();
    }
}

// For a session ended from this side. Clearing the flag and the handle makes a second call do
// nothing.
void PortalSession::closeSession()
{
    if (_streamHandedOver) {
        RtcScreenCastSource::clear();
        _streamHandedOver = false;
    }
    if (_handle.isEmpty()) {
        return;
    }
    // Disconnected before Close is sent, so closing the session here cannot come back as a Closed
    // signal and run end.
    _bus.disconnect(PortalRequest::service, _handle, sessionInterface, QStringLiteral("Closed"), this,
                    SLOT(handleClosed(QVariantMap)));
    // Sent without waiting for a reply, so the destructor does not block on the portal.
    _bus.send(QDBusMessage::createMethodCall(PortalRequest::service, _handle, sessionInterface, QStringLiteral("Close")));
    _handle.clear();
}

void PortalSession::notify(const QString& method, QVariantList arguments, const QVariantMap& options)
{
    if (!running() || _handle.isEmpty()) {
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, remoteDesktop, method);
    // Prepended in reverse: a left button press ends up as handle, options, 272, 1.
    arguments.prepend(options);
    arguments.prepend(QVariant::fromValue(QDBusObjectPath(_handle)));
    message.setArguments(arguments);
    _notifications.push_back(std::move(message));
    // The call in flight stays at the front until it is answered, so a size of 1 means that
    // nothing was being sent and the chain must be started here. Otherwise the answer handler gets
    // to this call.
    if (_notifications.size() == 1) {
        sendNotification();
    }
}

void PortalSession::sendNotification()
{
    // One at a time: the portal handles calls on a pool of threads, so calls in flight together
    // reach the compositor in any order (a release before its press).
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(_notifications.front()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation = _generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // end has emptied the queue by then, and a new session may have filled it again, so the
        // front is no longer this call.
        if (generation != _generation) {
            return;
        }
        if (w->isError()) {
            // The session just ended, or the grant lacks the device: reported, the rest goes on.
            std::fprintf(stderr, "portal %s: %s\n", qPrintable(_notifications.front().member()),
                         qPrintable(w->error().message()));
        }
        // Removed only after the report above, which reads the method name from the front.
        _notifications.pop_front();
        if (!_notifications.empty()) {
            sendNotification();
        }
    });
}

}  // namespace zembra
