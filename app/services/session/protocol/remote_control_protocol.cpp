#include "app/services/session/protocol/remote_control_protocol.h"

#include "platform/errors/errors.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zembra {

namespace {

// The native injector types at most this many UTF-16 units as one pair of events.
constexpr qsizetype kMaxInputTextUnits = 4096;
// Key names are short labels ("space", "arrowleft"); anything longer is no key.
constexpr qsizetype kMaxKeyNameLength = 64;
// Far beyond one event of a fast fling, so real scrolling is never cut; keeps later arithmetic
// (rounding, scaling for the link service) well inside its range.
constexpr double kMaxWheelDelta = 10000.0;
// HID usages are 32-bit: usage page in the upper 16 bits, usage id in the lower 16.
constexpr std::int64_t kMaxUsbHidUsage = 0xFFFFFFFFLL;

Json message(const char* type)
{
    return Json{{"type", type}};
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

Json textOrNull(const std::optional<QString>& text)
{
    return text ? Json(utf8(*text)) : Json(nullptr);
}

// A text field's text form, nullopt when missing or null.
std::optional<QString> optionalText(const Json& object, std::string_view key)
{
    const Json* value = json::member(object, key);
    return value ? std::optional<QString>(json::textForm(*value)) : std::nullopt;
}

std::optional<int> optionalInt(const Json& object, std::string_view key)
{
    const auto value = json::truncatedInteger(object, key, INT32_MIN, INT32_MAX);
    return value ? std::optional<int>(int(*value)) : std::nullopt;
}

QString requestIdOf(const Json& object)
{
    return json::text(object, "requestId");
}

std::optional<double> finiteNumber(const Json& object, std::string_view key)
{
    const auto value = json::number(object, key);
    if (value && !std::isfinite(*value)) {
        throw FormatError(QStringLiteral("\"%1\" is not finite").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    }
    return value;
}

std::optional<double> position(const Json& object, std::string_view key)
{
    const auto value = finiteNumber(object, key);
    return value ? std::optional<double>(std::clamp(*value, 0.0, 1.0)) : std::nullopt;
}

void readPosition(const Json& object, RemoteInputMessage& input)
{
    input.x = position(object, "x");
    input.y = position(object, "y");
}

void readButton(const Json& object, RemoteInputMessage& input)
{
    const auto button = json::integer(object, "button");
    if (!button) {
        return;
    }
    if (!isKnownRemoteButton(*button)) {
        throw FormatError(QStringLiteral("unknown mouse button %1").arg(*button));
    }
    input.button = int(*button);
}

void readKey(const Json& object, RemoteInputMessage& input)
{
    input.key = json::string(object, "key");
    if (input.key && input.key->size() > kMaxKeyNameLength) {
        throw FormatError(QStringLiteral("\"key\" is too long"));
    }
    input.usbHidUsage = json::integer(object, "usbHidUsage");
    if (input.usbHidUsage && (*input.usbHidUsage < 0 || *input.usbHidUsage > kMaxUsbHidUsage)) {
        throw FormatError(QStringLiteral("\"usbHidUsage\" is out of range"));
    }
}

std::optional<RemoteInputMessage> readInput(const QString& type, const Json& object)
{
    using Kind = RemoteInputMessage::Kind;
    static const std::vector<std::pair<QString, Kind>> kinds{
        {QStringLiteral("MouseMove"), Kind::mouseMove},   {QStringLiteral("MouseDown"), Kind::mouseDown},
        {QStringLiteral("MouseUp"), Kind::mouseUp},       {QStringLiteral("MouseWheel"), Kind::mouseWheel},
        {QStringLiteral("KeyDown"), Kind::keyDown},       {QStringLiteral("KeyUp"), Kind::keyUp},
        {QStringLiteral("TextInput"), Kind::textInput},   {QStringLiteral("ReleaseMacInput"), Kind::releaseMacInput},
    };
    const auto found = std::find_if(kinds.begin(), kinds.end(), [&](const auto& entry) { return entry.first == type; });
    if (found == kinds.end()) {
        return std::nullopt;
    }
    RemoteInputMessage input;
    input.kind = found->second;
    switch (input.kind) {
    case Kind::mouseMove:
        readPosition(object, input);
        break;
    case Kind::mouseDown:
    case Kind::mouseUp:
        readButton(object, input);
        readPosition(object, input);
        break;
    case Kind::mouseWheel:
        if (const auto delta = finiteNumber(object, "delta_y")) {
            input.deltaY = std::clamp(*delta, -kMaxWheelDelta, kMaxWheelDelta);
        }
        readPosition(object, input);
        break;
    case Kind::keyDown:
    case Kind::keyUp:
        readKey(object, input);
        break;
    case Kind::textInput:
        input.text = json::string(object, "text");
        if (input.text && input.text->size() > kMaxInputTextUnits) {
            throw FormatError(QStringLiteral("\"text\" is too long"));
        }
        break;
    case Kind::releaseMacInput:
        break;
    }
    return input;
}

const char* inputTypeName(RemoteInputMessage::Kind kind)
{
    using Kind = RemoteInputMessage::Kind;
    switch (kind) {
    case Kind::mouseMove:
        return "MouseMove";
    case Kind::mouseDown:
        return "MouseDown";
    case Kind::mouseUp:
        return "MouseUp";
    case Kind::mouseWheel:
        return "MouseWheel";
    case Kind::keyDown:
        return "KeyDown";
    case Kind::keyUp:
        return "KeyUp";
    case Kind::textInput:
        return "TextInput";
    case Kind::releaseMacInput:
        return "ReleaseMacInput";
    }
    return "";
}

ReverseInputMessage readReverseInput(const Json& object)
{
    const Json* event = json::member(object, "event");
    return ReverseInputMessage{.event = event && event->is_object() ? std::optional<Json>(*event) : std::nullopt};
}

HostCapabilitiesMessage readHostCapabilities(const Json& object)
{
    HostCapabilitiesMessage capabilities{
        .reverseScreen = json::flag(object, "reverseScreen"),
        .remoteWallpaperControl = supportsRemoteWallpaperControl(object),
        .macRemoteInput = json::flag(object, "macRemoteInput"),
        .remoteInput = remoteInputCapability(object),
        .desktopVideoQuality = json::flag(object, "desktopVideoQuality"),
        .desktopVideoQualityPreset = optionalText(object, "desktopVideoQualityPreset"),
        .desktopVideoRelayRecovery = json::flag(object, "desktopVideoRelayRecovery"),
        .monitors = {},
        .monitorIndex = optionalInt(object, "monitorIndex").value_or(0),
    };
    if (const Json* monitors = json::member(object, "monitors"); monitors && monitors->is_array()) {
        for (const Json& entry : *monitors) {
            if (entry.is_object()) {
                capabilities.monitors.push_back(ScreenMonitor::fromJson(entry));
            }
        }
    }
    return capabilities;
}

DesktopVideoStatsMessage readDesktopVideoStats(const Json& object)
{
    // Read for their kind only: the viewer does not keep them.
    json::number(object, "maxDimension");
    json::number(object, "frameRate");
    return DesktopVideoStatsMessage{
        .quality = optionalText(object, "quality"),
        .stats =
            DesktopVideoStats{
                .bitrateKbps = optionalInt(object, "bitrateKbps"),
                .frameWidth = optionalInt(object, "frameWidth"),
                .frameHeight = optionalInt(object, "frameHeight"),
                .codec = optionalText(object, "codec"),
                .encoderImplementation = optionalText(object, "encoderImplementation"),
            },
    };
}

}  // namespace

const std::vector<SessionDataChannel>& sessionDataChannels()
{
    static const std::vector<SessionDataChannel> channels{
        // Frames are worthless once late: no retransmission, the next frame replaces a lost one.
        {.label = QString::fromLatin1(kFramesChannel), .maxRetransmits = 0},
        // A relayed path loses more; two retries keep frames mostly whole without stalling.
        {.label = QString::fromLatin1(kRelayFramesChannel), .maxRetransmits = 2},
        {.label = QString::fromLatin1(kControlChannel), .maxRetransmits = std::nullopt},
        {.label = QString::fromLatin1(kFileTransferChannel), .maxRetransmits = std::nullopt},
        {.label = QString::fromLatin1(kFileTransferReturnChannel), .maxRetransmits = std::nullopt},
    };
    return channels;
}

std::optional<Json> decodeControlMessage(const QByteArray& data, bool isBinary)
{
    if (isBinary) {
        return std::nullopt;
    }
    return json::parseObject(data);
}

QByteArray encodeControlMessage(const Json& message)
{
    return json::toBytes(message);
}

ControlRequestIds::ControlRequestIds(MicrosClock nowMicros) : _nowMicros(std::move(nowMicros))
{
    if (!_nowMicros) {
        _nowMicros = [] {
            using namespace std::chrono;
            return std::int64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
        };
    }
}

QString ControlRequestIds::next(ControlRequestKind kind)
{
    const std::uint64_t counter = _counters[std::size_t(kind)]++;
    return QStringLiteral("%1-%2").arg(_nowMicros()).arg(counter);
}

Json RemoteInputMessage::toJson() const
{
    Json map = message(inputTypeName(kind));
    auto put = [&map](const char* key, const auto& value) {
        if (value) {
            map[key] = *value;
        }
    };
    put("button", button);
    put("x", x);
    put("y", y);
    put("delta_y", deltaY);
    if (key) {
        map["key"] = utf8(*key);
    }
    put("usbHidUsage", usbHidUsage);
    if (text) {
        map["text"] = utf8(*text);
    }
    return map;
}

bool isKnownRemoteButton(std::int64_t button)
{
    return button == 0 || button == 1 || button == 2 || button == 4;
}

std::unique_ptr<InputEvent> linkInputEvent(const RemoteInputMessage& input)
{
    using Kind = RemoteInputMessage::Kind;
    const double x = input.x.value_or(0.0);
    const double y = input.y.value_or(0.0);
    switch (input.kind) {
    case Kind::mouseMove:
        return std::make_unique<MouseMoveEvent>(x, y);
    case Kind::mouseDown:
        return std::make_unique<MouseDownEvent>(input.button.value_or(0), x, y);
    case Kind::mouseUp:
        return std::make_unique<MouseUpEvent>(input.button.value_or(0), x, y);
    case Kind::mouseWheel:
        return std::make_unique<MouseWheelEvent>(input.deltaY.value_or(0.0));
    case Kind::keyDown:
        return std::make_unique<KeyDownEvent>(input.key.value_or(QString()));
    case Kind::keyUp:
        return std::make_unique<KeyUpEvent>(input.key.value_or(QString()));
    case Kind::textInput:
    case Kind::releaseMacInput:
        break;
    }
    return nullptr;
}

namespace viewer_message {

Json desktopVideoFallbackSupport()
{
    Json map = message("DesktopVideoFallbackSupport");
    map["relayFrames"] = true;
    map["relayRecovery"] = true;
    return map;
}

Json desktopVideoReady()
{
    return message("DesktopVideoReady");
}

Json desktopVideoAdaptationRequested()
{
    return message("DesktopVideoAdaptationRequested");
}

Json desktopVideoFallbackRequested()
{
    return message("DesktopVideoFallbackRequested");
}

Json setDesktopVideoCodec(const QString& requestId, DesktopVideoCodec codec)
{
    Json map = message("SetDesktopVideoCodec");
    map["requestId"] = utf8(requestId);
    map["codec"] = utf8(codec.name());
    return map;
}

Json setDesktopVideoQuality(const QString& requestId, DesktopVideoQualityPreset preset)
{
    Json map = message("SetDesktopVideoQuality");
    map["requestId"] = utf8(requestId);
    map["quality"] = utf8(preset.name());
    return map;
}

Json setMonitor(const QString& requestId, int index)
{
    Json map = message("SetMonitor");
    map["requestId"] = utf8(requestId);
    map["index"] = index;
    return map;
}

Json setIceTransportMode(const QString& requestId, IceTransportMode mode)
{
    Json map = message("SetIceTransportMode");
    map["requestId"] = utf8(requestId);
    map["mode"] = utf8(name(mode));
    return map;
}

Json powerShellCommand(const QString& requestId, const QString& command)
{
    Json map = message("PowerShellCommand");
    map["requestId"] = utf8(requestId);
    map["command"] = utf8(command);
    return map;
}

Json launchElevatedExecutable(const QString& requestId, const QString& path, const QStringList& args)
{
    Json list = Json::array();
    for (const QString& arg : args) {
        list.push_back(utf8(arg));
    }
    Json map = message("LaunchElevatedExecutable");
    map["requestId"] = utf8(requestId);
    map["path"] = utf8(path);
    map["args"] = list;
    return map;
}

Json minimizeHostWindow()
{
    return message("MinimizeHostWindow");
}

Json setDesktopWallpaperVisible(bool visible)
{
    Json map = message("SetDesktopWallpaperVisible");
    map["visible"] = visible;
    return map;
}

Json setReverseScreenActive(bool active, const QString& requestId)
{
    Json map = message("SetReverseScreenActive");
    map["active"] = active;
    map["requestId"] = utf8(requestId);
    return map;
}

Json reverseScreenStopped()
{
    return message("ReverseScreenStopped");
}

Json setReverseInputEnabled(const QString& requestId, bool enabled)
{
    Json map = message("SetReverseInputEnabled");
    map["requestId"] = utf8(requestId);
    map["enabled"] = enabled;
    return map;
}

Json requestFileTransfer()
{
    return message("RequestFileTransfer");
}

Json mouseMove(double x, double y)
{
    Json map = message("MouseMove");
    map["x"] = x;
    map["y"] = y;
    return map;
}

namespace {

Json buttonMessage(const char* type, int button, double x, double y)
{
    Json map = message(type);
    map["button"] = button;
    map["x"] = x;
    map["y"] = y;
    return map;
}

}  // namespace

Json mouseDown(int button, double x, double y)
{
    return buttonMessage("MouseDown", button, x, y);
}

Json mouseUp(int button, double x, double y)
{
    return buttonMessage("MouseUp", button, x, y);
}

Json mouseWheel(double deltaY, double x, double y)
{
    Json map = message("MouseWheel");
    map["delta_y"] = deltaY;
    map["x"] = x;
    map["y"] = y;
    return map;
}

Json keyDown(const QString& key, std::optional<std::int64_t> usbHidUsage)
{
    Json map = message("KeyDown");
    map["key"] = utf8(key);
    if (usbHidUsage) {
        map["usbHidUsage"] = *usbHidUsage;
    }
    return map;
}

Json keyUp(const QString& key, std::optional<std::int64_t> usbHidUsage)
{
    Json map = message("KeyUp");
    map["key"] = utf8(key);
    if (usbHidUsage) {
        map["usbHidUsage"] = *usbHidUsage;
    }
    return map;
}

Json textInput(const QString& text)
{
    Json map = message("TextInput");
    map["text"] = utf8(text);
    return map;
}

Json releaseMacInput()
{
    return message("ReleaseMacInput");
}

}  // namespace viewer_message

namespace reverse_input_event {

Json mouseMove(double x, double y)
{
    return viewer_message::mouseMove(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

Json mouseDown(int buttons, double x, double y)
{
    return viewer_message::mouseDown(buttons, std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

Json mouseUp(int buttons, double x, double y)
{
    return viewer_message::mouseUp(buttons, std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

Json mouseWheel(double deltaY)
{
    Json map = message("MouseWheel");
    map["delta_y"] = deltaY;
    return map;
}

Json keyDown(const QString& key)
{
    return viewer_message::keyDown(key);
}

Json keyUp(const QString& key)
{
    return viewer_message::keyUp(key);
}

}  // namespace reverse_input_event

std::vector<DesktopVideoCodec> sendableDesktopVideoCodecs(const QStringList& senderMimeTypes)
{
    std::vector<DesktopVideoCodec> codecs;
    for (DesktopVideoCodec::Value value : DesktopVideoCodec::values) {
        const DesktopVideoCodec codec(value);
        const bool sendable = std::any_of(senderMimeTypes.begin(), senderMimeTypes.end(), [&](const QString& mime) {
            return mime.toLower() == codec.mimeType();
        });
        if (sendable) {
            codecs.push_back(codec);
        }
    }
    return codecs;
}

namespace host_message {

Json hostCapabilities(const HostCapabilities& capabilities)
{
    Json codecs = Json::array();
    for (const DesktopVideoCodec& codec : capabilities.desktopVideoCodecs) {
        codecs.push_back(utf8(codec.name()));
    }
    Json monitors = Json::array();
    for (const ScreenMonitor& monitor : capabilities.monitors) {
        monitors.push_back(monitor.toJson());
    }
    Json map = message("HostCapabilities");
    map["reverseScreen"] = capabilities.reverseScreen;
    map["remoteWallpaperControl"] = capabilities.remoteWallpaperControl;
    map["remoteInput"] = capabilities.remoteInput;
    if (capabilities.macRemoteInput) {
        map["macRemoteInput"] = true;
    }
    map["desktopVideoQuality"] = capabilities.desktopVideoQuality;
    map["desktopVideoQualityPreset"] = utf8(capabilities.desktopVideoQualityPreset.name());
    map["desktopVideoRelayRecovery"] = capabilities.desktopVideoRelayRecovery;
    map["desktopVideoCodecs"] = codecs;
    map["monitors"] = monitors;
    map["monitorIndex"] = capabilities.monitorIndex;
    return map;
}

Json desktopVideoQualityResult(const QString& requestId, bool success, DesktopVideoQualityPreset quality,
                               const std::optional<QString>& error)
{
    Json map = message("DesktopVideoQualityResult");
    map["requestId"] = utf8(requestId);
    map["success"] = success;
    map["quality"] = utf8(quality.name());
    if (error) {
        map["error"] = utf8(*error);
    }
    return map;
}

Json desktopVideoCodecResult(const QString& requestId, std::optional<DesktopVideoCodec> codec, bool success,
                             const std::optional<QString>& error)
{
    Json map = message("DesktopVideoCodecResult");
    map["requestId"] = utf8(requestId);
    if (codec) {
        map["codec"] = utf8(codec->name());
    }
    map["success"] = success;
    if (error) {
        map["error"] = utf8(*error);
    }
    return map;
}

Json monitorChangeResult(const QString& requestId, bool success, int monitorIndex)
{
    Json map = message("MonitorChangeResult");
    map["requestId"] = utf8(requestId);
    map["success"] = success;
    map["monitorIndex"] = monitorIndex;
    return map;
}

Json iceTransportModeResult(const QString& requestId, bool success, const std::optional<QString>& error)
{
    Json map = message("IceTransportModeResult");
    map["requestId"] = utf8(requestId);
    map["success"] = success;
    map["error"] = textOrNull(error);
    return map;
}

Json powerShellResult(const QString& requestId, std::int64_t exitCode, const QString& standardOutput,
                      const QString& standardError, bool timedOut)
{
    Json map = message("PowerShellResult");
    map["requestId"] = utf8(requestId);
    map["exitCode"] = exitCode;
    map["stdout"] = utf8(standardOutput);
    map["stderr"] = utf8(standardError);
    map["timedOut"] = timedOut;
    return map;
}

Json elevatedExecutableResult(const QString& requestId, std::optional<std::int64_t> processId,
                              const std::optional<QString>& executable, const std::optional<QString>& error)
{
    Json map = message("ElevatedExecutableResult");
    map["requestId"] = utf8(requestId);
    map["processId"] = processId ? Json(*processId) : Json(nullptr);
    map["executable"] = textOrNull(executable);
    map["error"] = textOrNull(error);
    return map;
}

Json desktopVideoStats(const DesktopVideoStatsReport& report)
{
    auto intOrNull = [](const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); };
    Json map = message("DesktopVideoStats");
    map["quality"] = utf8(report.quality.name());
    map["maxDimension"] = report.maxDimension;
    map["bitrateKbps"] = intOrNull(report.bitrateKbps);
    map["frameRate"] = intOrNull(report.frameRate);
    map["frameWidth"] = intOrNull(report.frameWidth);
    map["frameHeight"] = intOrNull(report.frameHeight);
    map["codec"] = textOrNull(report.codec);
    map["encoderImplementation"] = textOrNull(report.encoderImplementation);
    return map;
}

Json desktopVideoFallback(const QString& reason)
{
    Json map = message("DesktopVideoFallback");
    map["reason"] = utf8(reason);
    return map;
}

Json desktopVideoRestored()
{
    return message("DesktopVideoRestored");
}

Json reverseScreenModeResult(const QString& requestId, bool success, bool active)
{
    Json map = message("ReverseScreenModeResult");
    map["requestId"] = utf8(requestId);
    map["success"] = success;
    map["active"] = active;
    return map;
}

Json reverseInputPermissionResult(const QString& requestId, bool success, bool enabled)
{
    Json map = message("ReverseInputPermissionResult");
    map["requestId"] = utf8(requestId);
    map["success"] = success;
    map["enabled"] = enabled;
    return map;
}

Json reverseScreenStopped()
{
    return message("ReverseScreenStopped");
}

Json reverseInput(const Json& event)
{
    Json map = message("ReverseInput");
    map["event"] = event;
    return map;
}

}  // namespace host_message

std::optional<ViewerControlMessage> readViewerControlMessage(const Json& object)
{
    const auto type = json::string(object, "type");
    if (!type) {
        return std::nullopt;
    }
    const QString& t = *type;
    if (t == QLatin1String("RequestFileTransfer")) {
        return RequestFileTransferMessage{};
    }
    if (t == QLatin1String("DesktopVideoReady")) {
        return DesktopVideoReadyMessage{};
    }
    if (t == QLatin1String("DesktopVideoFallbackSupport")) {
        return DesktopVideoFallbackSupportMessage{.relayFrames = json::flag(object, "relayFrames"),
                                                  .relayRecovery = json::flag(object, "relayRecovery")};
    }
    if (t == QLatin1String("DesktopVideoFallbackRequested")) {
        return DesktopVideoFallbackRequestedMessage{};
    }
    if (t == QLatin1String("DesktopVideoAdaptationRequested")) {
        return DesktopVideoAdaptationRequestedMessage{};
    }
    if (t == QLatin1String("SetDesktopVideoCodec")) {
        const QString codecName = json::text(object, "codec");
        return SetDesktopVideoCodecMessage{.requestId = requestIdOf(object),
                                           .codecName = codecName,
                                           .codec = DesktopVideoCodec::fromName(codecName)};
    }
    if (t == QLatin1String("PowerShellCommand")) {
        return PowerShellCommandMessage{.requestId = requestIdOf(object), .command = json::text(object, "command")};
    }
    if (t == QLatin1String("LaunchElevatedExecutable")) {
        QStringList args;
        if (const Json* list = json::member(object, "args"); list && list->is_array()) {
            for (const Json& arg : *list) {
                args.append(json::textForm(arg));
            }
        }
        return LaunchElevatedExecutableMessage{
            .requestId = requestIdOf(object), .path = json::text(object, "path").trimmed(), .args = args};
    }
    if (t == QLatin1String("MinimizeHostWindow")) {
        return MinimizeHostWindowMessage{};
    }
    if (t == QLatin1String("SetIceTransportMode")) {
        const QString modeName = json::text(object, "mode");
        return SetIceTransportModeMessage{
            .requestId = requestIdOf(object), .modeName = modeName, .mode = iceTransportModeFromName(modeName)};
    }
    if (t == QLatin1String("SetMonitor")) {
        return SetMonitorMessage{.requestId = requestIdOf(object), .index = optionalInt(object, "index")};
    }
    if (t == QLatin1String("SetDesktopVideoQuality")) {
        const QString qualityName = json::text(object, "quality");
        return SetDesktopVideoQualityMessage{.requestId = requestIdOf(object),
                                             .qualityName = qualityName,
                                             .quality = DesktopVideoQualityPreset::fromName(qualityName)};
    }
    if (t == QLatin1String("SetDesktopWallpaperVisible")) {
        return SetDesktopWallpaperVisibleMessage{.visible = json::flag(object, "visible")};
    }
    if (t == QLatin1String("SetReverseScreenActive")) {
        return SetReverseScreenActiveMessage{.active = json::flag(object, "active"), .requestId = requestIdOf(object)};
    }
    if (t == QLatin1String("ReverseScreenStopped")) {
        return ReverseScreenStoppedMessage{};
    }
    if (t == QLatin1String("SetReverseInputEnabled")) {
        return SetReverseInputEnabledMessage{.requestId = requestIdOf(object),
                                             .enabled = json::flag(object, "enabled")};
    }
    if (t == QLatin1String("ReverseInput")) {
        return readReverseInput(object);
    }
    if (auto input = readInput(t, object)) {
        return *input;
    }
    return std::nullopt;
}

std::optional<HostControlMessage> readHostControlMessage(const Json& object)
{
    const auto type = json::string(object, "type");
    if (!type) {
        return std::nullopt;
    }
    const QString& t = *type;
    if (t == QLatin1String("HostCapabilities")) {
        return readHostCapabilities(object);
    }
    if (t == QLatin1String("DesktopVideoQualityResult")) {
        return DesktopVideoQualityResultMessage{.requestId = requestIdOf(object),
                                                .success = json::flag(object, "success"),
                                                .quality = optionalText(object, "quality"),
                                                .error = optionalText(object, "error")};
    }
    if (t == QLatin1String("DesktopVideoCodecResult")) {
        return DesktopVideoCodecResultMessage{.requestId = requestIdOf(object),
                                              .codec = optionalText(object, "codec"),
                                              .success = json::flag(object, "success"),
                                              .error = optionalText(object, "error")};
    }
    if (t == QLatin1String("MonitorChangeResult")) {
        return MonitorChangeResultMessage{.requestId = requestIdOf(object),
                                          .success = json::flag(object, "success"),
                                          .monitorIndex = optionalInt(object, "monitorIndex")};
    }
    if (t == QLatin1String("IceTransportModeResult")) {
        return IceTransportModeResultMessage{.requestId = requestIdOf(object),
                                             .success = json::flag(object, "success"),
                                             .error = optionalText(object, "error")};
    }
    if (t == QLatin1String("PowerShellResult")) {
        return RemotePowerShellResult{
            .requestId = requestIdOf(object),
            .exitCode = json::truncatedInteger(object, "exitCode").value_or(-1),
            .standardOutput = json::text(object, "stdout"),
            .standardError = json::text(object, "stderr"),
            .timedOut = json::boolean(object, "timedOut").value_or(false),
        };
    }
    if (t == QLatin1String("ElevatedExecutableResult")) {
        return RemoteElevatedExecutableResult{
            .requestId = requestIdOf(object),
            .processId = json::truncatedInteger(object, "processId"),
            .executable = optionalText(object, "executable"),
            .error = optionalText(object, "error"),
        };
    }
    if (t == QLatin1String("DesktopVideoStats")) {
        return readDesktopVideoStats(object);
    }
    if (t == QLatin1String("DesktopVideoFallback")) {
        return DesktopVideoFallbackMessage{
            .reason = json::text(object, "reason", QStringLiteral("Video TURN non stabile."))};
    }
    if (t == QLatin1String("DesktopVideoRestored")) {
        return DesktopVideoRestoredMessage{};
    }
    if (t == QLatin1String("ReverseScreenModeResult")) {
        return ReverseScreenModeResultMessage{.requestId = requestIdOf(object),
                                              .success = json::flag(object, "success"),
                                              .active = json::flag(object, "active")};
    }
    if (t == QLatin1String("ReverseInputPermissionResult")) {
        return ReverseInputPermissionResultMessage{.requestId = requestIdOf(object),
                                                   .success = json::flag(object, "success"),
                                                   .enabled = json::flag(object, "enabled")};
    }
    if (t == QLatin1String("ReverseScreenStopped")) {
        return ReverseScreenStoppedMessage{};
    }
    if (t == QLatin1String("ReverseInput")) {
        return readReverseInput(object);
    }
    return std::nullopt;
}

std::optional<bool> remoteInputCapability(const Json& capabilities)
{
    const Json* value = json::member(capabilities, "remoteInput");
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

bool supportsRemoteWallpaperControl(const Json& capabilities)
{
    const Json* value = json::member(capabilities, "remoteWallpaperControl");
    return !(value && value->is_boolean() && !value->get<bool>());
}

}  // namespace zembra
