// The portal's side that the real one on this machine cannot show: a portal of version 2 that
// remembers the grant, a session the desktop closes, a portal that goes away. A stand-in portal
// on a private bus answers as the documented interfaces do.
#include <gtest/gtest.h>

#include "platform/webrtc/rtc_screen_cast_source.h"
#include "runner/desktop/wayland_desktop.h"
#include "tests/runner/announced_process.h"
#include "tests/support/run_task.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

// Two integers sent as one D-Bus structure, the shape in which a stream's position and size
// travel. It lies outside the namespaces because Q_DECLARE_METATYPE has to be used at global
// scope.
struct StandInPair {
    int first = 0;
    int second = 0;
};
Q_DECLARE_METATYPE(StandInPair)

struct StandInStream {
    uint node = 0;
    QVariantMap properties;
};
// The list needs no separate streaming operators: Qt marshals a QList from those of its element
// type.
Q_DECLARE_METATYPE(StandInStream)
Q_DECLARE_METATYPE(QList<StandInStream>)

QDBusArgument& operator<<(QDBusArgument& argument, const StandInPair& pair)
{
    // Without the structure around them the two numbers would be marshalled as separate values,
    // not as one pair.
    argument.beginStructure();
    argument << pair.first << pair.second;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, StandInPair& pair)
{
    // Reads in the order of writing. The tests only send pairs, but qDBusRegisterMetaType needs
    // both operators to compile.
    argument.beginStructure();
    argument >> pair.first >> pair.second;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const StandInStream& stream)
{
    // The node number comes first and the property map second; the receiving side relies on this
    // order, as a D-Bus structure carries no field names.
    argument.beginStructure();
    argument << stream.node << stream.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, StandInStream& stream)
{
    argument.beginStructure();
    argument >> stream.node >> stream.properties;
    argument.endStructure();
    return argument;
}

namespace zembra::test {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Answers CreateSession, SelectDevices, SelectSources, Start and OpenPipeWireRemote at once
// (the person's choice is `devices`) and keeps what it was asked.
class StandInPortal : public QDBusVirtualObject {
public:
    // A QDBusConnection is a shared handle, so this copy sends over the same connection on which
    // the object is registered.
    explicit StandInPortal(QDBusConnection bus) : _bus(std::move(bus)) {}

    QString introspect(const QString&) const override { return {}; }

    // Handles calls for the portal's own path and every path beneath it. Simple calls get a reply
    // and return early; the others share the request pattern at the end, a reply with a request
    // path and then a Response signal. Returning true tells Qt that the call has been dealt with.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        if (member == QLatin1String("Get")) {
            // A property Get carries the interface first and the property name second.
            const QString name = arguments.value(1).toString();
            // Any property other than the two named reads as 7. The version comes from the field,
            // so a test can change it between desktops.
            const uint value = name == QLatin1String("version") ? version : name == QLatin1String("AvailableCursorModes") ? 3u : 7u;
            _bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (member == QLatin1String("Close")) {
            // A session is closed by a call on its own path, so the path tells which one it was.
            closed.push_back(message.path());
            _bus.send(message.createReply());
            return true;
        }
        if (member.startsWith(QLatin1String("Notify"))) {
            QStringList call{member};
            // Arguments 0 and 1 are the session and the options. The record starts with the values
            // after them and puts the options last, as in "NotifyPointerAxis 0 -20 finish=true".
            for (qsizetype i = 2; i < arguments.size(); ++i) {
                call << arguments[i].toString();
            }
            // A nested map arrives as an undecoded QDBusArgument, hence the cast. QVariantMap
            // iterates in key order, which keeps the recorded text stable.
            const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(1));
            for (auto it = options.begin(); it != options.end(); ++it) {
                call << it.key() + QLatin1Char('=') + it.value().toString();
            }
            notified.push_back(call.join(QLatin1Char(' ')));
            _bus.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("OpenPipeWireRemote")) {
            // A pipe merely supplies a valid descriptor to hand over; no PipeWire server is behind
            // it.
            int pipeFds[2];
            EXPECT_EQ(::pipe(pipeFds), 0);
            // QDBusUnixFileDescriptor duplicates what it is given, so both of the original ends
            // can be closed right after.
            _bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(pipeFds[0]))));
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return true;
        }
        // The options sit at a different place in each call: third for Start after session and
        // parent window, first for CreateSession, second for the Select calls after the session.
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(member == QLatin1String("Start") ? 2 : member == QLatin1String("CreateSession") ? 0 : 1));
        // The request path holds the caller's unique name without its colon and with dots
        // replaced: ":1.5" becomes "1_5". With its own handle_token the caller can work out the
        // path beforehand and listen there before it calls.
        const QString sender = message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, options.value(QStringLiteral("handle_token")).toString());
        _bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // Stays empty for SelectDevices and SelectSources, whose Response only reports success.
        QVariantMap results;
        if (member == QLatin1String("CreateSession")) {
            // Holds the newest session only, which is the one closeSession() ends.
            session = QStringLiteral("%1/session/%2/%3").arg(portalPath, sender, options.value(QStringLiteral("session_handle_token")).toString());
            results.insert(QStringLiteral("session_handle"), session);
        } else if (member == QLatin1String("SelectDevices")) {
            selectDevices.push_back(options);
        } else if (member == QLatin1String("Start")) {
            // The granted devices may be fewer than those asked for; 0 leaves a grant of the
            // screen alone.
            results.insert(QStringLiteral("devices"), devices);
            const QList<StandInStream> streams{{.node = 42,
                                               .properties = {{QStringLiteral("position"), QVariant::fromValue(StandInPair{100, 50})},
                                                              {QStringLiteral("size"), QVariant::fromValue(StandInPair{800, 600})}}}};
            results.insert(QStringLiteral("streams"), QVariant::fromValue(streams));
            if (version >= 2) {
                // Raised before use, so the first token is token-1. Starts under version 1 neither
                // get a token nor advance the number.
                results.insert(QStringLiteral("restore_token"), QStringLiteral("token-%1").arg(++starts));
            }
        }
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        // Response code 0 means success, so this portal never refuses a request as a whole.
        response << 0u << results;
        _bus.send(response);
        return true;
    }

    // The desktop ends the session (the person stopped sharing).
    void closeSession()
    {
        // Emitted from the session's path, where its owner listens. This adds nothing to closed,
        // which records Close calls made by the client.
        QDBusMessage signal = QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
        signal << QVariantMap();
        _bus.send(signal);
    }

    uint version = 2;
    uint devices = 3;
    int starts = 0;
    QString session;
    std::vector<QVariantMap> selectDevices;
    std::vector<QString> closed;
    std::vector<QString> notified;

private:
    QDBusConnection _bus;
};

// Gives each test a private bus with two connections from this one process, one for the portal and
// one for the code under test. Their messages travel through the event loop, so a test has to spin
// it before it can see an effect.
class PortalSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The types must be registered before the first Start reply puts them into a variant map,
        // or Qt could not marshal them.
        qDBusRegisterMetaType<StandInPair>();
        qDBusRegisterMetaType<StandInStream>();
        qDBusRegisterMetaType<QList<StandInStream>>();
        ASSERT_FALSE(daemon.announcement().isEmpty());
        const QString address = QString::fromUtf8(daemon.announcement()).trimmed();
        // The two names differ because Qt returns the existing connection for a name it already
        // knows.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("portal")));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("receiver")));
        ASSERT_TRUE(service->isConnected());
        portal = std::make_unique<StandInPortal>(*service);
        // SubPath routes the session paths below the portal's path to the same object. The object
        // is registered before the service name is claimed, so whoever sees the name finds it
        // answering.
        ASSERT_TRUE(service->registerVirtualObject(portalPath, portal.get(), QDBusConnection::SubPath));
        ASSERT_TRUE(service->registerService(portalService));
    }
    void TearDown() override
    {
        // Frees both names in Qt's table. Otherwise the next test would get the connections to
        // this test's bus back, not ones to its own.
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        QDBusConnection::disconnectFromBus(QStringLiteral("receiver"));
    }

    Desktop desktop() { return createWaylandDesktop({.bus = *client, .restoreTokenPath = tokenPath()}); }
    // The subfolder does not exist in a fresh temporary folder, so saving the first token also has
    // to create it.
    QString tokenPath() const { return folder.filePath(QStringLiteral("zembra/portal-restore-token")); }
    QString storedToken() const
    {
        QFile file(tokenPath());
        // A missing file and an empty one both read as an empty string.
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    }
    mode_t tokenMode() const
    {
        struct stat info {};
        // Keeps the permission bits and drops the file type; 0 means that the file could not be
        // examined.
        return ::stat(QFile::encodeName(tokenPath()).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
    }
    // Requests the screen and waits for the answer.
    bool request(Desktop& d)
    {
        // Empty until the answer comes, which tells a refusal from no answer yet. Running out of
        // time fails the test and returns false.
        std::optional<bool> granted;
        d.access->requestScreenCapture([&granted](bool g) { granted = g; });
        EXPECT_TRUE(waitUntil([&] { return granted.has_value(); }));
        return granted.value_or(false);
    }

    // Declared before the connections and so destroyed after them: the bus outlives its clients.
    AnnouncedProcess daemon{{"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}};
    std::unique_ptr<QDBusConnection> service;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<StandInPortal> portal;
    QTemporaryDir folder;
};

// Version 2 remembers the grant: the first session asks to persist, every later one hands the
// last token back, and each Start's new token replaces it in an owner-only file.
TEST_F(PortalSessionTest, AVersionTwoPortalGetsTheStoredTokenAndEachNewOneReplacesIt)
{
    // A fresh Desktop each round acts like a restart of the program, with only the token file
    // carried over. Round 1 sends no token and stores token-1, round 2 sends token-1 and stores
    // token-2, round 3 sends token-2 and stores token-3.
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        Desktop d = desktop();
        ASSERT_TRUE(request(d));
        const QVariantMap& asked = portal->selectDevices.back();
        EXPECT_EQ(asked.value(QStringLiteral("persist_mode")).toUInt(), 2u);
        EXPECT_EQ(asked.value(QStringLiteral("types")).toUInt(), 3u);
        if (start == 1) {
            EXPECT_FALSE(asked.contains(QStringLiteral("restore_token")));
        } else {
            EXPECT_EQ(asked.value(QStringLiteral("restore_token")).toString(), QStringLiteral("token-%1").arg(start - 1));
        }
        // Read without waiting, so the token has to be on disk by the time the request is
        // answered.
        EXPECT_EQ(storedToken(), QStringLiteral("token-%1").arg(start));
        EXPECT_EQ(tokenMode(), 0600u);
    }
    // Every session was closed when its desktop went.
    EXPECT_TRUE(waitUntil([&] { return portal->closed.size() == 3; }));
}

struct TokenCase {
    const char* name;
    uint version;
    QByteArray file;
};

// Version 1 neither asks to persist nor gets a token; a file that holds no token is not sent.
TEST_F(PortalSessionTest, NoTokenGoesToAPortalThatCannotUseIt)
{
    // The first row holds a usable token, so only the version can keep it back. The binary row
    // gives its length because a plain literal would end at the zero byte, leaving "tok".
    const TokenCase cases[] = {
        {"version 1 with a stored token", 1, "token-7"},
        {"version 2, a file of spaces", 2, "  \n"},
        {"version 2, a binary file", 2, QByteArray("tok\0en", 6)},
        {"version 2, a file too long", 2, QByteArray(600, 'a')},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        portal->version = c.version;
        // QFile does not create parent folders, so this must come before the open.
        QDir().mkpath(QFileInfo(tokenPath()).absolutePath());
        QFile file(tokenPath());
        // Truncating also removes the token that the previous round's grant may have saved.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.file);
        // Closing flushes the content before the Desktop created next can read it.
        file.close();
        Desktop d = desktop();
        ASSERT_TRUE(request(d));
        const QVariantMap& asked = portal->selectDevices.back();
        EXPECT_FALSE(asked.contains(QStringLiteral("restore_token")));
        EXPECT_EQ(asked.contains(QStringLiteral("persist_mode")), c.version >= 2);
    }
}

// The desktop closes the session, or the portal goes away: both accesses are lost, the capture
// loses its stream, and nothing is closed on the portal's side since it is gone already.
TEST_F(PortalSessionTest, AClosedSessionOrAVanishedPortalLosesBothAccesses)
{
    // The vanished portal comes second because its service name is not registered again, so no
    // later round could reach it.
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "portal gone" : "session closed");
        Desktop d = desktop();
        ASSERT_TRUE(request(d));
        EXPECT_TRUE(d.access->eventPostingPreflight());
        // The stream's node number serves as the display id.
        EXPECT_EQ(d.displays->mainDisplayId(), 42u);
        EXPECT_EQ(d.displays->displayBounds(42), (DisplayBounds{100, 50, 800, 600}));
        // Asked through a static call, not through the Desktop: the capture side learns of the
        // stream this way.
        const std::optional<RtcScreenCastStream> stream = RtcScreenCastSource::current();
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(stream->nodeId, 42u);
        EXPECT_EQ(stream->geometry, QRect(100, 50, 800, 600));
        // Taken before the loss, so that a Close sent at any later point shows up as a difference.
        const std::size_t closedBefore = portal->closed.size();
        if (vanish) {
            ASSERT_TRUE(service->unregisterService(portalService));
        } else {
            portal->closeSession();
        }
        // Only the screen access is waited for. The checks after it run at once, so input, display
        // and stream must be gone by the same moment.
        ASSERT_TRUE(waitUntil([&] { return !d.access->screenCapturePreflight(); }));
        EXPECT_FALSE(d.access->eventPostingPreflight());
        EXPECT_EQ(d.displays->mainDisplayId(), 0u);
        EXPECT_FALSE(RtcScreenCastSource::current().has_value());
        // Destroys the old desktop's parts, the point at which a live session would be closed.
        d = Desktop{};
        // A call that should not happen can only be ruled out by giving it time to arrive.
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(portal->closed.size(), closedBefore);
    }
}

// A view-only grant: the screen, no input, and no event reaches the portal.
TEST_F(PortalSessionTest, AViewOnlyGrantGivesTheScreenWithoutInput)
{
    // Set before the request, because the choice is read when Start is answered.
    portal->devices = 0;
    Desktop d = desktop();
    ASSERT_TRUE(request(d));
    EXPECT_FALSE(d.access->eventPostingPreflight());
    std::optional<bool> input;
    d.access->requestEventPosting([&input](bool granted) { input = granted; });
    // Checked without spinning the event loop: the refusal has to come from within the call
    // itself.
    ASSERT_TRUE(input.has_value());
    EXPECT_FALSE(*input);
    // The point lies inside the stream, so its position cannot be what keeps the event back.
    d.eventSource->post({.type = DesktopEventType::mouseMoved, .location = {150, 100}});
    spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(portal->notified.empty());
}

// Events reach the portal in the order they were posted, the pointer in the stream's own
// coordinates, keys by evdev code, whole wheel clicks as steps and the rest as pixels.
TEST_F(PortalSessionTest, PostsInTheStreamsCoordinatesAndInOrder)
{
    Desktop d = desktop();
    ASSERT_TRUE(request(d));
    using T = DesktopEventType;
    // The stream starts at (100, 50), so (150, 100) becomes (50, 50), and (101, 51) further down
    // becomes (1, 1).
    d.eventSource->post({.type = T::mouseMoved, .location = {150, 100}});
    // Button and wheel events bring their own motion first, which is why the motion line recurs in
    // the wanted list.
    d.eventSource->post({.type = T::leftMouseDown, .location = {150, 100}});
    d.eventSource->post({.type = T::leftMouseUp, .location = {150, 100}, .button = DesktopMouseButton::left});
    d.eventSource->post({.type = T::otherMouseDown, .location = {101, 51}, .button = DesktopMouseButton::center});
    // 120 pixels give two steps of 50 and 20 left over, with the sign turned: a discrete -2, then
    // a smooth -20. The -50 below is exactly one step and leaves no smooth part.
    d.eventSource->post({.type = T::scrollWheel, .location = {101, 51}, .scrollPixels = 120});
    d.eventSource->post({.type = T::scrollWheel, .location = {101, 51}, .scrollPixels = -50});
    d.eventSource->post({.type = T::keyDown, .keyCode = 0, .keyDown = true});
    // A repeat of a held key is sent as a release and a new press, so these three events make
    // press, release, press, release of code 30.
    d.eventSource->post({.type = T::keyDown, .keyCode = 0, .keyDown = true, .autorepeat = true});
    d.eventSource->post({.type = T::keyUp, .keyCode = 0});
    // Text goes out as keysyms, not key codes: 233 and 8364 are the characters' own code points,
    // and the line break becomes Return, 65293. Together the down and up events give each
    // character one press and one release.
    d.eventSource->post({.type = T::keyDown, .keyDown = true, .text = u"\u00e9\u20ac\n"});
    d.eventSource->post({.type = T::keyUp, .text = u"\u00e9\u20ac\n"});
    const std::vector<QString> wanted = {
        QStringLiteral("NotifyPointerMotionAbsolute 42 50 50"),
        QStringLiteral("NotifyPointerMotionAbsolute 42 50 50"),
        QStringLiteral("NotifyPointerButton 272 1"),
        QStringLiteral("NotifyPointerMotionAbsolute 42 50 50"),
        QStringLiteral("NotifyPointerButton 272 0"),
        QStringLiteral("NotifyPointerMotionAbsolute 42 1 1"),
        QStringLiteral("NotifyPointerButton 274 1"),
        QStringLiteral("NotifyPointerMotionAbsolute 42 1 1"),
        QStringLiteral("NotifyPointerAxisDiscrete 0 -2"),
        QStringLiteral("NotifyPointerAxis 0 -20 finish=true"),
        QStringLiteral("NotifyPointerMotionAbsolute 42 1 1"),
        QStringLiteral("NotifyPointerAxisDiscrete 0 1"),
        QStringLiteral("NotifyKeyboardKeycode 30 1"),
        QStringLiteral("NotifyKeyboardKeycode 30 0"),
        QStringLiteral("NotifyKeyboardKeycode 30 1"),
        QStringLiteral("NotifyKeyboardKeycode 30 0"),
        QStringLiteral("NotifyKeyboardKeysym 233 1"),
        QStringLiteral("NotifyKeyboardKeysym 233 0"),
        QStringLiteral("NotifyKeyboardKeysym 8364 1"),
        QStringLiteral("NotifyKeyboardKeysym 8364 0"),
        QStringLiteral("NotifyKeyboardKeysym 65293 1"),
        QStringLiteral("NotifyKeyboardKeysym 65293 0"),
    };
    // Waits for at least the wanted number, so a surplus call that has arrived shows in the
    // comparison and does not end in a timeout.
    ASSERT_TRUE(waitUntil([&] { return portal->notified.size() >= wanted.size(); }));
    EXPECT_EQ(portal->notified, wanted);
}

}  // namespace
}  // namespace zembra::test
