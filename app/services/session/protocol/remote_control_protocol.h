#pragma once

// The session's data channels and its control messages: what each end writes on "control" and
// how each end reads what it receives. Reactions live with the host and the viewer.

#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/link/zembra_link_types.h"
#include "platform/json/json_read.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zembra {

// ---- Data channels -------------------------------------------------------------------------

inline constexpr char kFramesChannel[] = "frames";
inline constexpr char kRelayFramesChannel[] = "relay_frames";
inline constexpr char kControlChannel[] = "control";
inline constexpr char kFileTransferChannel[] = "file_transfer";
inline constexpr char kFileTransferReturnChannel[] = "file_transfer_return";
// Offered by the viewer's side for the operator's own screen; the host never creates it.
inline constexpr char kReverseFramesChannel[] = "reverse_frames";

// One channel the host creates before its first offer: in-band, ordered, sub-protocol "sctp",
// no packet lifetime limit.
struct SessionDataChannel {
    QString label;
    // Absent: reliable (unlimited retransmissions).
    std::optional<int> maxRetransmits;
    bool ordered = true;
    QString protocol = QStringLiteral("sctp");
    bool negotiated = false;
};

// The host's channels in creation order.
const std::vector<SessionDataChannel>& sessionDataChannels();

// ---- Envelope ------------------------------------------------------------------------------

// The JSON object of a text message on "control"; nullopt for a binary message, which both ends
// ignore. Text that is not a JSON object throws FormatError.
std::optional<Json> decodeControlMessage(const QByteArray& data, bool isBinary);
QByteArray encodeControlMessage(const Json& message);

// ---- Request identifiers -------------------------------------------------------------------

enum class ControlRequestKind {
    // "PowerShellCommand" and "LaunchElevatedExecutable" share one counter.
    elevated,
    iceTransportMode,
    monitor,
    reverseInput,
    reverseScreen,
    desktopVideoQuality,
};

// "<microseconds since the epoch>-<counter of the kind>", counters from 0 per owner.
class ControlRequestIds {
public:
    using MicrosClock = std::function<std::int64_t()>;

    explicit ControlRequestIds(MicrosClock nowMicros = {});
    QString next(ControlRequestKind kind);

private:
    MicrosClock _nowMicros;
    std::array<std::uint64_t, 6> _counters{};
};

// ---- Input events --------------------------------------------------------------------------

// One operator input message, read once and validated for the injectors: positions finite and
// limited to 0..1, wheel deltas finite and bounded, buttons among the known ones, texts bounded.
struct RemoteInputMessage {
    enum class Kind { mouseMove, mouseDown, mouseUp, mouseWheel, keyDown, keyUp, textInput, releaseMacInput };

    Kind kind = Kind::mouseMove;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<int> button;
    std::optional<double> deltaY;
    std::optional<QString> key;
    std::optional<std::int64_t> usbHidUsage;
    std::optional<QString> text;

    // The map handed to the native program: the validated fields under their wire names.
    Json toJson() const;
};

// The known button numbers: 0 primary, 1 and 4 middle (the injector takes 1, the pointer surfaces
// write 4), 2 secondary.
bool isKnownRemoteButton(std::int64_t button);

// The link-service event for an input message, missing values as 0 or the empty text; nullptr for
// the kinds the link service has no event for ("TextInput", "ReleaseMacInput").
std::unique_ptr<InputEvent> linkInputEvent(const RemoteInputMessage& message);

// ---- Messages the viewer sends -------------------------------------------------------------

namespace viewer_message {

Json desktopVideoFallbackSupport();
Json desktopVideoReady();
Json desktopVideoAdaptationRequested();
Json desktopVideoFallbackRequested();
Json setDesktopVideoCodec(const QString& requestId, DesktopVideoCodec codec);
Json setDesktopVideoQuality(const QString& requestId, DesktopVideoQualityPreset preset);
Json setMonitor(const QString& requestId, int index);
Json setIceTransportMode(const QString& requestId, IceTransportMode mode);
Json powerShellCommand(const QString& requestId, const QString& command);
Json launchElevatedExecutable(const QString& requestId, const QString& path, const QStringList& args);
Json minimizeHostWindow();
Json setDesktopWallpaperVisible(bool visible);
Json setReverseScreenActive(bool active, const QString& requestId);
Json reverseScreenStopped();
Json setReverseInputEnabled(const QString& requestId, bool enabled);
Json requestFileTransfer();

Json mouseMove(double x, double y);
Json mouseDown(int button, double x, double y);
Json mouseUp(int button, double x, double y);
Json mouseWheel(double deltaY, double x, double y);
// "usbHidUsage" is written only while the host reports Mac remote input granted.
Json keyDown(const QString& key, std::optional<std::int64_t> usbHidUsage = std::nullopt);
Json keyUp(const QString& key, std::optional<std::int64_t> usbHidUsage = std::nullopt);
Json textInput(const QString& text);
Json releaseMacInput();

}  // namespace viewer_message

// Input events of the reverse direction (the "event" of "ReverseInput"): positions limited to
// 0..1 of the operator's screen image, "button" the pointer's button bit set (1, 2, 4).
namespace reverse_input_event {

Json mouseMove(double x, double y);
Json mouseDown(int buttons, double x, double y);
Json mouseUp(int buttons, double x, double y);
Json mouseWheel(double deltaY);
Json keyDown(const QString& key);
Json keyUp(const QString& key);

}  // namespace reverse_input_event

// ---- Messages the host sends ---------------------------------------------------------------

struct HostCapabilities {
    bool reverseScreen = false;
    bool remoteWallpaperControl = false;
    bool remoteInput = true;
    // Only a Mac host writes "macRemoteInput" (always as true).
    bool macRemoteInput = false;
    bool desktopVideoQuality = true;
    DesktopVideoQualityPreset desktopVideoQualityPreset = DesktopVideoQualityPreset::balanced;
    bool desktopVideoRelayRecovery = false;
    std::vector<DesktopVideoCodec> desktopVideoCodecs;
    std::vector<ScreenMonitor> monitors;
    int monitorIndex = 0;
};

// The codec members whose mime type is, in lower case, among `senderMimeTypes`, in member order.
std::vector<DesktopVideoCodec> sendableDesktopVideoCodecs(const QStringList& senderMimeTypes);

// What one statistics pass reports to the viewer.
struct DesktopVideoStatsReport {
    DesktopVideoQualityPreset quality = DesktopVideoQualityPreset::balanced;
    int maxDimension = 0;
    std::optional<int> bitrateKbps;
    std::optional<int> frameRate;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    std::optional<QString> codec;
    std::optional<QString> encoderImplementation;
};

namespace host_message {

Json hostCapabilities(const HostCapabilities& capabilities);
Json desktopVideoQualityResult(const QString& requestId, bool success, DesktopVideoQualityPreset quality,
                               const std::optional<QString>& error = std::nullopt);
Json desktopVideoCodecResult(const QString& requestId, std::optional<DesktopVideoCodec> codec, bool success,
                             const std::optional<QString>& error = std::nullopt);
Json monitorChangeResult(const QString& requestId, bool success, int monitorIndex);
Json iceTransportModeResult(const QString& requestId, bool success, const std::optional<QString>& error);
Json powerShellResult(const QString& requestId, std::int64_t exitCode, const QString& standardOutput,
                      const QString& standardError, bool timedOut);
Json elevatedExecutableResult(const QString& requestId, std::optional<std::int64_t> processId,
                              const std::optional<QString>& executable, const std::optional<QString>& error);
Json desktopVideoStats(const DesktopVideoStatsReport& report);
Json desktopVideoFallback(const QString& reason);
Json desktopVideoRestored();
Json reverseScreenModeResult(const QString& requestId, bool success, bool active);
Json reverseInputPermissionResult(const QString& requestId, bool success, bool enabled);
Json reverseScreenStopped();
Json reverseInput(const Json& event);

}  // namespace host_message

// ---- Reading what the host receives --------------------------------------------------------

struct RequestFileTransferMessage {};
struct DesktopVideoReadyMessage {};
struct DesktopVideoFallbackSupportMessage {
    bool relayFrames = false;
    bool relayRecovery = false;
};
struct DesktopVideoFallbackRequestedMessage {};
struct DesktopVideoAdaptationRequestedMessage {};
struct SetDesktopVideoCodecMessage {
    QString requestId;
    QString codecName;
    std::optional<DesktopVideoCodec> codec;
};
struct PowerShellCommandMessage {
    QString requestId;
    QString command;
};
struct LaunchElevatedExecutableMessage {
    QString requestId;
    // Trimmed.
    QString path;
    QStringList args;
};
struct MinimizeHostWindowMessage {};
struct SetIceTransportModeMessage {
    QString requestId;
    QString modeName;
    std::optional<IceTransportMode> mode;
};
struct SetMonitorMessage {
    QString requestId;
    std::optional<int> index;
};
struct SetDesktopVideoQualityMessage {
    QString requestId;
    QString qualityName;
    std::optional<DesktopVideoQualityPreset> quality;
};
struct SetDesktopWallpaperVisibleMessage {
    bool visible = false;
};
struct SetReverseScreenActiveMessage {
    bool active = false;
    QString requestId;
};
struct ReverseScreenStoppedMessage {};
struct SetReverseInputEnabledMessage {
    QString requestId;
    bool enabled = false;
};
// Travels both ways; `event` is set only when the message's "event" is an object.
struct ReverseInputMessage {
    std::optional<Json> event;
};

using ViewerControlMessage =
    std::variant<RequestFileTransferMessage, DesktopVideoReadyMessage, DesktopVideoFallbackSupportMessage,
                 DesktopVideoFallbackRequestedMessage, DesktopVideoAdaptationRequestedMessage,
                 SetDesktopVideoCodecMessage, PowerShellCommandMessage, LaunchElevatedExecutableMessage,
                 MinimizeHostWindowMessage, SetIceTransportModeMessage, SetMonitorMessage,
                 SetDesktopVideoQualityMessage, SetDesktopWallpaperVisibleMessage, SetReverseScreenActiveMessage,
                 ReverseScreenStoppedMessage, SetReverseInputEnabledMessage, ReverseInputMessage, RemoteInputMessage>;

// Reads one message from the viewer. A message of an unknown type, or without "type", gives nullopt
// and is dropped. A value of the wrong kind throws FormatError and the whole message fails.
std::optional<ViewerControlMessage> readViewerControlMessage(const Json& message);

// ---- Reading what the viewer receives ------------------------------------------------------

struct HostCapabilitiesMessage {
    bool reverseScreen = false;
    bool remoteWallpaperControl = true;
    bool macRemoteInput = false;
    std::optional<bool> remoteInput;
    bool desktopVideoQuality = false;
    std::optional<QString> desktopVideoQualityPreset;
    bool desktopVideoRelayRecovery = false;
    std::vector<ScreenMonitor> monitors;
    int monitorIndex = 0;
};
struct DesktopVideoQualityResultMessage {
    QString requestId;
    bool success = false;
    std::optional<QString> quality;
    std::optional<QString> error;
};
struct DesktopVideoCodecResultMessage {
    QString requestId;
    std::optional<QString> codec;
    bool success = false;
    std::optional<QString> error;
};
struct MonitorChangeResultMessage {
    QString requestId;
    bool success = false;
    std::optional<int> monitorIndex;
};
struct IceTransportModeResultMessage {
    QString requestId;
    bool success = false;
    std::optional<QString> error;
};
// One answer to "PowerShellCommand".
struct RemotePowerShellResult {
    QString requestId;
    std::int64_t exitCode = -1;
    QString standardOutput;
    QString standardError;
    bool timedOut = false;
};
// One answer to "LaunchElevatedExecutable".
struct RemoteElevatedExecutableResult {
    QString requestId;
    std::optional<std::int64_t> processId;
    std::optional<QString> executable;
    std::optional<QString> error;
};
// The host's sender statistics as the operator shows them.
struct DesktopVideoStats {
    std::optional<int> bitrateKbps;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    std::optional<QString> codec;
    std::optional<QString> encoderImplementation;
};
struct DesktopVideoStatsMessage {
    std::optional<QString> quality;
    DesktopVideoStats stats;
};
struct DesktopVideoFallbackMessage {
    QString reason;
};
struct DesktopVideoRestoredMessage {};
struct ReverseScreenModeResultMessage {
    QString requestId;
    bool success = false;
    bool active = false;
};
struct ReverseInputPermissionResultMessage {
    QString requestId;
    bool success = false;
    bool enabled = false;
};

using HostControlMessage =
    std::variant<HostCapabilitiesMessage, DesktopVideoQualityResultMessage, DesktopVideoCodecResultMessage,
                 MonitorChangeResultMessage, IceTransportModeResultMessage, RemotePowerShellResult,
                 RemoteElevatedExecutableResult, DesktopVideoStatsMessage, DesktopVideoFallbackMessage,
                 DesktopVideoRestoredMessage, ReverseScreenModeResultMessage, ReverseInputPermissionResultMessage,
                 ReverseScreenStoppedMessage, ReverseInputMessage>;

// Reads one message from the host; nullopt for a type the viewer does not read.
// A value of the wrong kind throws FormatError.
std::optional<HostControlMessage> readHostControlMessage(const Json& message);

// "remoteInput" when it is a flag, otherwise nullopt.
std::optional<bool> remoteInputCapability(const Json& capabilities);
// False only when "remoteWallpaperControl" is the literal false.
bool supportsRemoteWallpaperControl(const Json& capabilities);

}  // namespace zembra
