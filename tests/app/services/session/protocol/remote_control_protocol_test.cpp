#include "app/services/session/protocol/remote_control_protocol.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

Json parsed(const char* text)
{
    return json::parse(QByteArray(text));
}

template <typename T, typename Variant>
T as(const std::optional<Variant>& message)
{
    EXPECT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<T>(*message));
    return std::get<T>(*message);
}

TEST(SessionDataChannels, TableInCreationOrder)
{
    const auto& channels = sessionDataChannels();
    ASSERT_EQ(channels.size(), 5u);
    const std::pair<const char*, std::optional<int>> expected[] = {
        {"frames", 0}, {"relay_frames", 2}, {"control", std::nullopt},
        {"file_transfer", std::nullopt}, {"file_transfer_return", std::nullopt}};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        EXPECT_EQ(channels[i].label, QLatin1String(expected[i].first));
        EXPECT_EQ(channels[i].maxRetransmits, expected[i].second) << expected[i].first;
        EXPECT_TRUE(channels[i].ordered);
        EXPECT_FALSE(channels[i].negotiated);
        EXPECT_EQ(channels[i].protocol, QStringLiteral("sctp"));
    }
}

TEST(ControlEnvelope, TextObjectsOnlyBinaryIgnored)
{
    EXPECT_EQ(decodeControlMessage(QByteArray(R"({"type":"MouseMove"})"), true), std::nullopt);
    EXPECT_EQ(decodeControlMessage(QByteArray(R"({"type":"MouseMove","x":0.5})"), false),
              (Json{{"type", "MouseMove"}, {"x", 0.5}}));
    for (const char* bad : {"[1]", "\"HostCapabilities\"", "{\"type\":", "", "null", "{\"x\":1e400}"}) {
        EXPECT_THROW(decodeControlMessage(QByteArray(bad), false), FormatError) << bad;
    }
    EXPECT_EQ(encodeControlMessage(viewer_message::desktopVideoReady()), QByteArray(R"({"type":"DesktopVideoReady"})"));
}

TEST(ControlRequestIds, MicrosecondsAndACounterPerKind)
{
    ControlRequestIds ids([] { return std::int64_t(1766350000123456); });
    EXPECT_EQ(ids.next(ControlRequestKind::monitor), QStringLiteral("1766350000123456-0"));
    EXPECT_EQ(ids.next(ControlRequestKind::monitor), QStringLiteral("1766350000123456-1"));
    // Kinds count on their own, so ids of different kinds may be equal.
    EXPECT_EQ(ids.next(ControlRequestKind::desktopVideoQuality), QStringLiteral("1766350000123456-0"));
    EXPECT_EQ(ids.next(ControlRequestKind::elevated), QStringLiteral("1766350000123456-0"));
    EXPECT_EQ(ids.next(ControlRequestKind::elevated), QStringLiteral("1766350000123456-1"));
    EXPECT_EQ(ids.next(ControlRequestKind::monitor), QStringLiteral("1766350000123456-2"));

    ControlRequestIds wallClock;
    const QString id = wallClock.next(ControlRequestKind::iceTransportMode);
    EXPECT_TRUE(id.endsWith(QStringLiteral("-0")));
    EXPECT_GT(id.section(QLatin1Char('-'), 0, 0).toLongLong(), 1700000000000000LL);
}

TEST(HostCapabilities, BytesInKeyOrder)
{
    const HostCapabilities mac{.reverseScreen = false,
                               .remoteWallpaperControl = false,
                               .remoteInput = false,
                               .macRemoteInput = true,
                               .desktopVideoQuality = false,
                               .desktopVideoQualityPreset = DesktopVideoQualityPreset::balanced,
                               .desktopVideoRelayRecovery = false,
                               .desktopVideoCodecs = sendableDesktopVideoCodecs({QStringLiteral("video/VP8"),
                                                                                 QStringLiteral("video/rtx")}),
                               .monitors = {},
                               .monitorIndex = 0};
    EXPECT_EQ(encodeControlMessage(host_message::hostCapabilities(mac)),
              QByteArray(R"({"type":"HostCapabilities","reverseScreen":false,"remoteWallpaperControl":false,)"
                         R"("remoteInput":false,"macRemoteInput":true,"desktopVideoQuality":false,)"
                         R"("desktopVideoQualityPreset":"balanced","desktopVideoRelayRecovery":false,)"
                         R"("desktopVideoCodecs":["vp8"],"monitors":[],"monitorIndex":0})"));

    const HostCapabilities link{.reverseScreen = false,
                                .remoteWallpaperControl = false,
                                .remoteInput = true,
                                .macRemoteInput = false,
                                .desktopVideoQuality = true,
                                .desktopVideoQualityPreset = DesktopVideoQualityPreset::high,
                                .desktopVideoRelayRecovery = true,
                                .desktopVideoCodecs = sendableDesktopVideoCodecs(
                                    {QStringLiteral("video/VP8"), QStringLiteral("video/H264")}),
                                .monitors = {ScreenMonitor{1, QStringLiteral("\\\\.\\DISPLAY2"), 1920, 1080, 2560, 0}},
                                .monitorIndex = 1};
    EXPECT_EQ(encodeControlMessage(host_message::hostCapabilities(link)),
              QByteArray(R"({"type":"HostCapabilities","reverseScreen":false,"remoteWallpaperControl":false,)"
                         R"("remoteInput":true,"desktopVideoQuality":true,"desktopVideoQualityPreset":"high",)"
                         R"("desktopVideoRelayRecovery":true,"desktopVideoCodecs":["h264","vp8"],)"
                         R"("monitors":[{"index":1,"name":"\\\\.\\DISPLAY2","width":1920,"height":1080,)"
                         R"("left":2560,"top":0}],"monitorIndex":1})"));
    EXPECT_TRUE(sendableDesktopVideoCodecs({}).empty());
}

TEST(HostMessages, RepliesInTheirKeyOrder)
{
    const std::pair<Json, const char*> cases[] = {
        {host_message::desktopVideoQualityResult(QStringLiteral("1-0"), true, DesktopVideoQualityPreset::high),
         R"({"type":"DesktopVideoQualityResult","requestId":"1-0","success":true,"quality":"high"})"},
        {host_message::desktopVideoQualityResult(QStringLiteral("1-1"), false, DesktopVideoQualityPreset::balanced,
                                                 QStringLiteral("no")),
         R"({"type":"DesktopVideoQualityResult","requestId":"1-1","success":false,"quality":"balanced","error":"no"})"},
        {host_message::desktopVideoCodecResult(QStringLiteral("2-0"), std::nullopt, false,
                                               QStringLiteral("Codec richiesto non valido.")),
         R"({"type":"DesktopVideoCodecResult","requestId":"2-0","success":false,"error":"Codec richiesto non valido."})"},
        {host_message::desktopVideoCodecResult(QStringLiteral("2-1"), DesktopVideoCodec::h264, true),
         R"({"type":"DesktopVideoCodecResult","requestId":"2-1","codec":"h264","success":true})"},
        {host_message::monitorChangeResult(QStringLiteral("3-0"), false, 0),
         R"({"type":"MonitorChangeResult","requestId":"3-0","success":false,"monitorIndex":0})"},
        {host_message::iceTransportModeResult(QStringLiteral("4-0"), true, std::nullopt),
         R"({"type":"IceTransportModeResult","requestId":"4-0","success":true,"error":null})"},
        {host_message::powerShellResult(QStringLiteral("5-0"), -1, QString(),
                                        QStringLiteral("PowerShell remoto non autorizzato dal PC ospitante."), false),
         R"({"type":"PowerShellResult","requestId":"5-0","exitCode":-1,"stdout":"","stderr":"PowerShell remoto non autorizzato dal PC ospitante.","timedOut":false})"},
        {host_message::elevatedExecutableResult(QStringLiteral("5-1"), std::nullopt, std::nullopt,
                                                QStringLiteral("Avvio remoto di applicazioni admin non autorizzato dall’host.")),
         R"({"type":"ElevatedExecutableResult","requestId":"5-1","processId":null,"executable":null,"error":"Avvio remoto di applicazioni admin non autorizzato dall’host."})"},
        {host_message::desktopVideoStats({.quality = DesktopVideoQualityPreset::economy,
                                          .maxDimension = 1280,
                                          .bitrateKbps = 2100,
                                          .frameRate = 20,
                                          .frameWidth = 1280,
                                          .frameHeight = 720,
                                          .codec = QStringLiteral("video/vp8"),
                                          .encoderImplementation = std::nullopt}),
         R"({"type":"DesktopVideoStats","quality":"economy","maxDimension":1280,"bitrateKbps":2100,"frameRate":20,"frameWidth":1280,"frameHeight":720,"codec":"video/vp8","encoderImplementation":null})"},
        {host_message::desktopVideoFallback(QStringLiteral("Parametri video non applicabili su TURN.")),
         R"({"type":"DesktopVideoFallback","reason":"Parametri video non applicabili su TURN."})"},
        {host_message::reverseScreenModeResult(QStringLiteral("6-0"), false, false),
         R"({"type":"ReverseScreenModeResult","requestId":"6-0","success":false,"active":false})"},
        {host_message::reverseInputPermissionResult(QStringLiteral("7-0"), true, false),
         R"({"type":"ReverseInputPermissionResult","requestId":"7-0","success":true,"enabled":false})"},
        {host_message::reverseScreenStopped(), R"({"type":"ReverseScreenStopped"})"},
        {host_message::desktopVideoRestored(), R"({"type":"DesktopVideoRestored"})"},
    };
    for (const auto& [message, text] : cases) {
        EXPECT_EQ(encodeControlMessage(message), QByteArray(text));
    }
}

TEST(ViewerMessages, RequestsInTheirKeyOrder)
{
    const std::pair<Json, const char*> cases[] = {
        {viewer_message::desktopVideoFallbackSupport(),
         R"({"type":"DesktopVideoFallbackSupport","relayFrames":true,"relayRecovery":true})"},
        {viewer_message::setDesktopVideoQuality(QStringLiteral("9-0"), DesktopVideoQualityPreset::maximum),
         R"({"type":"SetDesktopVideoQuality","requestId":"9-0","quality":"maximum"})"},
        {viewer_message::setDesktopVideoCodec(QStringLiteral("9-1"), DesktopVideoCodec::vp8),
         R"({"type":"SetDesktopVideoCodec","requestId":"9-1","codec":"vp8"})"},
        {viewer_message::setMonitor(QStringLiteral("9-2"), 1), R"({"type":"SetMonitor","requestId":"9-2","index":1})"},
        {viewer_message::setIceTransportMode(QStringLiteral("9-3"), IceTransportMode::turn),
         R"({"type":"SetIceTransportMode","requestId":"9-3","mode":"turn"})"},
        {viewer_message::powerShellCommand(QStringLiteral("9-4"), QStringLiteral(" dir ")),
         R"({"type":"PowerShellCommand","requestId":"9-4","command":" dir "})"},
        {viewer_message::launchElevatedExecutable(QStringLiteral("9-5"), QStringLiteral("C:\\x.exe"),
                                                  {QStringLiteral("/s")}),
         R"({"type":"LaunchElevatedExecutable","requestId":"9-5","path":"C:\\x.exe","args":["/s"]})"},
        {viewer_message::setDesktopWallpaperVisible(true), R"({"type":"SetDesktopWallpaperVisible","visible":true})"},
        {viewer_message::setReverseScreenActive(true, QStringLiteral("9-6")),
         R"({"type":"SetReverseScreenActive","active":true,"requestId":"9-6"})"},
        {viewer_message::setReverseInputEnabled(QStringLiteral("9-7"), false),
         R"({"type":"SetReverseInputEnabled","requestId":"9-7","enabled":false})"},
        {viewer_message::mouseWheel(-120, 0.5, 0.5), R"({"type":"MouseWheel","delta_y":-120.0,"x":0.5,"y":0.5})"},
        {viewer_message::keyDown(QStringLiteral("a"), 0x70004), R"({"type":"KeyDown","key":"a","usbHidUsage":458756})"},
        {viewer_message::keyUp(QStringLiteral("space")), R"({"type":"KeyUp","key":"space"})"},
        {reverse_input_event::mouseMove(-0.5, 1.5), R"({"type":"MouseMove","x":0.0,"y":1.0})"},
        {reverse_input_event::mouseWheel(3), R"({"type":"MouseWheel","delta_y":3.0})"},
        {host_message::reverseInput(reverse_input_event::mouseDown(5, 0.25, 0.5)),
         R"({"type":"ReverseInput","event":{"type":"MouseDown","button":5,"x":0.25,"y":0.5}})"},
    };
    for (const auto& [message, text] : cases) {
        EXPECT_EQ(encodeControlMessage(message), QByteArray(text));
    }
}

// What the host reads: the variant alternative, or dropped (nullopt), or a failed read.
TEST(ViewerControlReading, KindsOfEveryMessage)
{
    enum Outcome { read, dropped, fails };
    const struct {
        const char* message;
        Outcome outcome;
        std::size_t alternative;
    } cases[] = {
        {R"({"type":"RequestFileTransfer"})", read, 0},
        {R"({"type":"DesktopVideoReady"})", read, 1},
        {R"({"type":"DesktopVideoFallbackSupport"})", read, 2},
        {R"({"type":"DesktopVideoFallbackRequested"})", read, 3},
        {R"({"type":"DesktopVideoAdaptationRequested"})", read, 4},
        {R"({"type":"SetDesktopVideoCodec","requestId":"1","codec":"av1"})", read, 5},
        {R"({"type":"PowerShellCommand"})", read, 6},
        {R"({"type":"LaunchElevatedExecutable","args":"not a list"})", read, 7},
        {R"({"type":"MinimizeHostWindow"})", read, 8},
        {R"({"type":"SetIceTransportMode","mode":"relay"})", read, 9},
        {R"({"type":"SetMonitor"})", read, 10},
        {R"({"type":"SetDesktopVideoQuality","quality":"ultra"})", read, 11},
        {R"({"type":"SetDesktopWallpaperVisible","visible":"true"})", read, 12},
        {R"({"type":"SetReverseScreenActive","active":true})", read, 13},
        {R"({"type":"ReverseScreenStopped"})", read, 14},
        {R"({"type":"SetReverseInputEnabled","enabled":1})", read, 15},
        {R"({"type":"ReverseInput","event":[1]})", read, 16},
        {R"({"type":"TextInput","text":"ciao"})", read, 17},
        {R"({"type":"ReleaseMacInput"})", read, 17},
        // Unknown or missing types are dropped, never taken as a pointer move.
        {R"({"type":"Teleport","x":0.5,"y":0.5})", dropped, 0},
        {R"({"x":0.5,"y":0.5})", dropped, 0},
        {R"({"type":null})", dropped, 0},
        {R"({"type":"mousemove"})", dropped, 0},
        // Wrong kinds fail the whole message.
        {R"({"type":7})", fails, 0},
        {R"({"type":"SetMonitor","index":"1"})", fails, 0},
        {R"({"type":"SetMonitor","index":1e300})", fails, 0},
        {R"({"type":"SetMonitor","index":-3e9})", fails, 0},
    };
    for (const auto& c : cases) {
        const Json message = parsed(c.message);
        switch (c.outcome) {
        case read: {
            const auto result = readViewerControlMessage(message);
            ASSERT_TRUE(result) << c.message;
            EXPECT_EQ(result->index(), c.alternative) << c.message;
            break;
        }
        case dropped:
            EXPECT_EQ(readViewerControlMessage(message).has_value(), false) << c.message;
            break;
        case fails:
            EXPECT_THROW(readViewerControlMessage(message), FormatError) << c.message;
            break;
        }
    }
}

TEST(ViewerControlReading, FieldsByTheReadingRules)
{
    const auto& codec = as<SetDesktopVideoCodecMessage>(
        readViewerControlMessage(parsed(R"({"type":"SetDesktopVideoCodec","requestId":17,"codec":"h264"})")));
    EXPECT_EQ(codec.requestId, QStringLiteral("17"));
    EXPECT_EQ(codec.codec, DesktopVideoCodec::h264);

    const auto& badCodec =
        as<SetDesktopVideoCodecMessage>(readViewerControlMessage(parsed(R"({"type":"SetDesktopVideoCodec"})")));
    EXPECT_EQ(badCodec.requestId, QString());
    EXPECT_EQ(badCodec.codec, std::nullopt);

    const auto& launch = as<LaunchElevatedExecutableMessage>(readViewerControlMessage(parsed(
        R"({"type":"LaunchElevatedExecutable","requestId":"a-1","path":"  C:\\Tools\\SETUP.EXE ","args":["/q",2,true]})")));
    EXPECT_EQ(launch.path, QStringLiteral("C:\\Tools\\SETUP.EXE"));
    EXPECT_EQ(launch.args, (QStringList{QStringLiteral("/q"), QStringLiteral("2"), QStringLiteral("true")}));

    const auto& mode = as<SetIceTransportModeMessage>(
        readViewerControlMessage(parsed(R"({"type":"SetIceTransportMode","requestId":"x","mode":"stun"})")));
    EXPECT_EQ(mode.mode, IceTransportMode::stun);
    const auto& badMode = as<SetIceTransportModeMessage>(
        readViewerControlMessage(parsed(R"({"type":"SetIceTransportMode","requestId":"x","mode":"relay"})")));
    EXPECT_EQ(badMode.mode, std::nullopt);
    EXPECT_EQ(badMode.modeName, QStringLiteral("relay"));

    const auto& monitor =
        as<SetMonitorMessage>(readViewerControlMessage(parsed(R"({"type":"SetMonitor","index":1.9})")));
    EXPECT_EQ(monitor.index, 1);
    EXPECT_EQ(as<SetMonitorMessage>(readViewerControlMessage(parsed(R"({"type":"SetMonitor","index":null})"))).index,
              std::nullopt);

    const auto& quality = as<SetDesktopVideoQualityMessage>(
        readViewerControlMessage(parsed(R"({"type":"SetDesktopVideoQuality","requestId":"q","quality":"economy"})")));
    EXPECT_EQ(quality.quality, DesktopVideoQualityPreset::economy);

    EXPECT_TRUE(as<DesktopVideoFallbackSupportMessage>(
                    readViewerControlMessage(parsed(R"({"type":"DesktopVideoFallbackSupport","relayFrames":true})")))
                    .relayFrames);
    EXPECT_FALSE(as<SetDesktopWallpaperVisibleMessage>(
                     readViewerControlMessage(parsed(R"({"type":"SetDesktopWallpaperVisible","visible":"true"})")))
                     .visible);
    EXPECT_FALSE(as<SetReverseInputEnabledMessage>(
                     readViewerControlMessage(parsed(R"({"type":"SetReverseInputEnabled","enabled":1})")))
                     .enabled);
    EXPECT_FALSE(as<ReverseInputMessage>(readViewerControlMessage(parsed(R"({"type":"ReverseInput","event":[1]})")))
                     .event.has_value());
    EXPECT_TRUE(as<ReverseInputMessage>(readViewerControlMessage(parsed(R"({"type":"ReverseInput","event":{}})")))
                    .event.has_value());
}

TEST(RemoteInputReading, ValidatedOnceForTheInjectors)
{
    const struct {
        const char* message;
        const char* normalized;  // nullptr: the read fails
    } cases[] = {
        {R"({"type":"MouseMove","x":0.25,"y":0.75,"extra":1})", R"({"type":"MouseMove","x":0.25,"y":0.75})"},
        {R"({"type":"MouseMove","x":-3,"y":7})", R"({"type":"MouseMove","x":0.0,"y":1.0})"},
        {R"({"type":"MouseMove"})", R"({"type":"MouseMove"})"},
        {R"({"type":"MouseMove","x":"0.5","y":0.5})", nullptr},
        {R"({"type":"MouseDown","button":2,"x":0.5,"y":0.5})", R"({"type":"MouseDown","button":2,"x":0.5,"y":0.5})"},
        {R"({"type":"MouseDown","button":4,"x":0.5,"y":0.5})", R"({"type":"MouseDown","button":4,"x":0.5,"y":0.5})"},
        {R"({"type":"MouseUp","x":0.5,"y":0.5})", R"({"type":"MouseUp","x":0.5,"y":0.5})"},
        {R"({"type":"MouseDown","button":7,"x":0.5,"y":0.5})", nullptr},
        {R"({"type":"MouseDown","button":-1})", nullptr},
        {R"({"type":"MouseDown","button":1.5})", nullptr},
        {R"({"type":"MouseDown","button":1e300})", nullptr},
        {R"({"type":"MouseWheel","delta_y":-240,"x":0.5,"y":0.1})", R"({"type":"MouseWheel","x":0.5,"y":0.1,"delta_y":-240.0})"},
        {R"({"type":"MouseWheel","delta_y":1e12})", R"({"type":"MouseWheel","delta_y":10000.0})"},
        {R"({"type":"KeyDown","key":"a","usbHidUsage":458756})", R"({"type":"KeyDown","key":"a","usbHidUsage":458756})"},
        {R"({"type":"KeyUp","key":"enter"})", R"({"type":"KeyUp","key":"enter"})"},
        {R"({"type":"KeyDown","key":5})", nullptr},
        {R"({"type":"KeyDown","key":"a","usbHidUsage":458756.5})", nullptr},
        {R"({"type":"KeyDown","key":"a","usbHidUsage":-1})", nullptr},
        {R"({"type":"KeyDown","key":"a","usbHidUsage":4294967296})", nullptr},
        {R"({"type":"TextInput","text":"ciao è"})", R"({"type":"TextInput","text":"ciao è"})"},
        {R"({"type":"TextInput","text":["x"]})", nullptr},
        {R"({"type":"ReleaseMacInput","x":1})", R"({"type":"ReleaseMacInput"})"},
    };
    for (const auto& c : cases) {
        const Json message = parsed(c.message);
        if (!c.normalized) {
            EXPECT_THROW(readViewerControlMessage(message), FormatError) << c.message;
            continue;
        }
        const auto& input = as<RemoteInputMessage>(readViewerControlMessage(message));
        EXPECT_EQ(input.toJson().dump(), c.normalized) << c.message;
    }

    // Numbers too large for JSON text reach the reader only from a map built in memory.
    for (const Json& infinite : {Json{{"type", "MouseMove"}, {"x", INFINITY}, {"y", 0.5}},
                                 Json{{"type", "MouseWheel"}, {"delta_y", -INFINITY}},
                                 Json{{"type", "MouseDown"}, {"button", 0}, {"x", NAN}}}) {
        EXPECT_THROW(readViewerControlMessage(infinite), FormatError) << infinite.dump();
    }

    const QString longest(4096, QLatin1Char('x'));
    Json text{{"type", "TextInput"}, {"text", longest.toStdString()}};
    EXPECT_NO_THROW(readViewerControlMessage(text));
    text["text"] = (longest + QLatin1Char('x')).toStdString();
    EXPECT_THROW(readViewerControlMessage(text), FormatError);
    Json key{{"type", "KeyDown"}, {"key", std::string(65, 'k')}};
    EXPECT_THROW(readViewerControlMessage(key), FormatError);
}

TEST(RemoteInputReading, LinkEventsWithDefaultsAndNoMoveForOtherKinds)
{
    auto linkJson = [](const char* message) -> std::optional<std::string> {
        const auto event = linkInputEvent(as<RemoteInputMessage>(readViewerControlMessage(parsed(message))));
        return event ? std::optional<std::string>(event->toJson().dump()) : std::nullopt;
    };
    EXPECT_EQ(linkJson(R"({"type":"MouseMove"})"), R"({"type":"MouseMove","x":0.0,"y":0.0})");
    EXPECT_EQ(linkJson(R"({"type":"MouseDown","x":0.5,"y":0.5})"), R"({"type":"MouseDown","button":0,"x":0.5,"y":0.5})");
    EXPECT_EQ(linkJson(R"({"type":"MouseUp","button":2,"x":1,"y":0})"), R"({"type":"MouseUp","button":2,"x":1.0,"y":0.0})");
    EXPECT_EQ(linkJson(R"({"type":"MouseWheel","x":0.5})"), R"({"type":"MouseWheel","delta_y":0.0})");
    EXPECT_EQ(linkJson(R"({"type":"KeyDown"})"), R"({"type":"KeyDown","key":""})");
    EXPECT_EQ(linkJson(R"({"type":"KeyUp","key":"z"})"), R"({"type":"KeyUp","key":"z"})");
    EXPECT_EQ(linkJson(R"({"type":"TextInput","text":"x"})"), std::nullopt);
    EXPECT_EQ(linkJson(R"({"type":"ReleaseMacInput"})"), std::nullopt);
}

// What the viewer reads.
TEST(HostControlReading, KindsOfEveryMessage)
{
    enum Outcome { read, ignored, fails };
    const struct {
        const char* message;
        Outcome outcome;
        std::size_t alternative;
    } cases[] = {
        {R"({"type":"HostCapabilities"})", read, 0},
        {R"({"type":"DesktopVideoQualityResult"})", read, 1},
        {R"({"type":"DesktopVideoCodecResult"})", read, 2},
        {R"({"type":"MonitorChangeResult"})", read, 3},
        {R"({"type":"IceTransportModeResult"})", read, 4},
        {R"({"type":"PowerShellResult"})", read, 5},
        {R"({"type":"ElevatedExecutableResult"})", read, 6},
        {R"({"type":"DesktopVideoStats"})", read, 7},
        {R"({"type":"DesktopVideoFallback"})", read, 8},
        {R"({"type":"DesktopVideoRestored"})", read, 9},
        {R"({"type":"ReverseScreenModeResult"})", read, 10},
        {R"({"type":"ReverseInputPermissionResult"})", read, 11},
        {R"({"type":"ReverseScreenStopped"})", read, 12},
        {R"({"type":"ReverseInput","event":{"type":"MouseMove"}})", read, 13},
        {R"({"type":"MouseMove","x":0.5})", ignored, 0},
        {R"({"success":true})", ignored, 0},
        {R"({"type":"PowerShellResult","timedOut":"yes"})", fails, 0},
        {R"({"type":"PowerShellResult","exitCode":"0"})", fails, 0},
        {R"({"type":"ElevatedExecutableResult","processId":1e300})", fails, 0},
        {R"({"type":"DesktopVideoStats","frameRate":"30"})", fails, 0},
        {R"({"type":"DesktopVideoStats","bitrateKbps":true})", fails, 0},
        {R"({"type":"MonitorChangeResult","monitorIndex":[0]})", fails, 0},
        {R"({"type":"HostCapabilities","monitorIndex":"1"})", fails, 0},
        {R"({"type":"HostCapabilities","monitors":[{"width":"wide"}]})", fails, 0},
    };
    for (const auto& c : cases) {
        const Json message = parsed(c.message);
        switch (c.outcome) {
        case read: {
            const auto result = readHostControlMessage(message);
            ASSERT_TRUE(result) << c.message;
            EXPECT_EQ(result->index(), c.alternative) << c.message;
            break;
        }
        case ignored:
            EXPECT_EQ(readHostControlMessage(message).has_value(), false) << c.message;
            break;
        case fails:
            EXPECT_THROW(readHostControlMessage(message), FormatError) << c.message;
            break;
        }
    }
}

TEST(HostControlReading, ResultsAndDefaults)
{
    const auto& shell = as<RemotePowerShellResult>(readHostControlMessage(parsed(R"({"type":"PowerShellResult"})")));
    EXPECT_EQ(shell.requestId, QString());
    EXPECT_EQ(shell.exitCode, -1);
    EXPECT_EQ(shell.standardOutput, QString());
    EXPECT_FALSE(shell.timedOut);
    const auto& shellFull = as<RemotePowerShellResult>(readHostControlMessage(parsed(
        R"({"type":"PowerShellResult","requestId":12,"exitCode":3.7,"stdout":"ok","stderr":null,"timedOut":true})")));
    EXPECT_EQ(shellFull.requestId, QStringLiteral("12"));
    EXPECT_EQ(shellFull.exitCode, 3);
    EXPECT_EQ(shellFull.standardOutput, QStringLiteral("ok"));
    EXPECT_TRUE(shellFull.timedOut);

    const auto& launch = as<RemoteElevatedExecutableResult>(readHostControlMessage(parsed(
        R"({"type":"ElevatedExecutableResult","requestId":"r","processId":4321,"executable":"C:\\a.exe","error":null})")));
    EXPECT_EQ(launch.processId, 4321);
    EXPECT_EQ(launch.executable, QStringLiteral("C:\\a.exe"));
    EXPECT_EQ(launch.error, std::nullopt);

    const auto& stats = as<DesktopVideoStatsMessage>(readHostControlMessage(parsed(
        R"({"type":"DesktopVideoStats","quality":"high","maxDimension":3840,"bitrateKbps":5120.6,"frameRate":29.97,"frameWidth":null,"codec":"video/vp8"})")));
    EXPECT_EQ(stats.quality, QStringLiteral("high"));
    EXPECT_EQ(stats.stats.bitrateKbps, 5120);
    EXPECT_EQ(stats.stats.frameWidth, std::nullopt);
    EXPECT_EQ(stats.stats.codec, QStringLiteral("video/vp8"));
    EXPECT_EQ(stats.stats.encoderImplementation, std::nullopt);

    EXPECT_EQ(as<DesktopVideoFallbackMessage>(readHostControlMessage(parsed(R"({"type":"DesktopVideoFallback"})"))).reason,
              QStringLiteral("Video TURN non stabile."));
    const auto& monitor = as<MonitorChangeResultMessage>(
        readHostControlMessage(parsed(R"({"type":"MonitorChangeResult","requestId":"m","success":true})")));
    EXPECT_TRUE(monitor.success);
    EXPECT_EQ(monitor.monitorIndex, std::nullopt);
    const auto& ice = as<IceTransportModeResultMessage>(
        readHostControlMessage(parsed(R"({"type":"IceTransportModeResult","success":false,"error":null})")));
    EXPECT_FALSE(ice.success);
    EXPECT_EQ(ice.error, std::nullopt);
    const auto& quality = as<DesktopVideoQualityResultMessage>(readHostControlMessage(
        parsed(R"({"type":"DesktopVideoQualityResult","success":"true","quality":"high","error":"x"})")));
    EXPECT_FALSE(quality.success);
    EXPECT_EQ(quality.error, QStringLiteral("x"));
}

TEST(HostControlReading, Capabilities)
{
    const auto& full = as<HostCapabilitiesMessage>(readHostControlMessage(parsed(
        R"({"type":"HostCapabilities","reverseScreen":true,"remoteWallpaperControl":false,"remoteInput":true,)"
        R"("macRemoteInput":true,"desktopVideoQuality":true,"desktopVideoQualityPreset":"economy",)"
        R"("desktopVideoRelayRecovery":true,"desktopVideoCodecs":["vp8"],)"
        R"("monitors":[{"index":0,"name":"A","width":800,"height":600,"left":0,"top":0},3],"monitorIndex":2.0})")));
    EXPECT_TRUE(full.reverseScreen);
    EXPECT_FALSE(full.remoteWallpaperControl);
    EXPECT_EQ(full.remoteInput, true);
    EXPECT_TRUE(full.macRemoteInput);
    EXPECT_TRUE(full.desktopVideoQuality);
    EXPECT_EQ(full.desktopVideoQualityPreset, QStringLiteral("economy"));
    EXPECT_TRUE(full.desktopVideoRelayRecovery);
    ASSERT_EQ(full.monitors.size(), 1u);
    EXPECT_EQ(full.monitors[0], (ScreenMonitor{0, QStringLiteral("A"), 800, 600, 0, 0}));
    EXPECT_EQ(full.monitorIndex, 2);

    const auto& bare = as<HostCapabilitiesMessage>(
        readHostControlMessage(parsed(R"({"type":"HostCapabilities","monitors":{"index":1},"remoteInput":"true"})")));
    EXPECT_TRUE(bare.remoteWallpaperControl);
    EXPECT_EQ(bare.remoteInput, std::nullopt);
    EXPECT_TRUE(bare.monitors.empty());
    EXPECT_EQ(bare.monitorIndex, 0);
    EXPECT_EQ(bare.desktopVideoQualityPreset, std::nullopt);
}

TEST(CapabilityHelpers, RemoteInputAndWallpaper)
{
    const struct {
        const char* capabilities;
        std::optional<bool> remoteInput;
        bool wallpaper;
    } cases[] = {
        {R"({})", std::nullopt, true},
        {R"({"remoteWallpaperControl":null,"remoteInput":null})", std::nullopt, true},
        {R"({"remoteWallpaperControl":false,"remoteInput":false})", false, false},
        {R"({"remoteWallpaperControl":"false","remoteInput":"true"})", std::nullopt, true},
        {R"({"remoteWallpaperControl":0,"remoteInput":true})", true, true},
    };
    for (const auto& c : cases) {
        const Json capabilities = parsed(c.capabilities);
        EXPECT_EQ(remoteInputCapability(capabilities), c.remoteInput) << c.capabilities;
        EXPECT_EQ(supportsRemoteWallpaperControl(capabilities), c.wallpaper) << c.capabilities;
    }
}

}  // namespace
}  // namespace zembra
