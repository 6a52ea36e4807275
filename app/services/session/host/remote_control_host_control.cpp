// The host's control dispatcher and the requests it answers.

#include "app/services/session/host/remote_control_host.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/host/remote_control_host_support.h"
#include "platform/errors/errors.h"

#include <QRegularExpression>

namespace zembra {

using host_detail::flagText;
using host_detail::statsMaps;

namespace {

const QString kTag = QStringLiteral("reverse-qs");

void printControlError(std::exception_ptr error)
{
    ZembraDiagnostics::print(QStringLiteral("Zembra host control error: ") + errorText(error));
}

bool isAbsoluteExePath(const QString& path)
{
    // A drive path ("C:\...") or a UNC path ("\\server\share\...").
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:\\\\"));
    static const QRegularExpression unc(QStringLiteral("^\\\\\\\\[^\\\\]+\\\\[^\\\\]+\\\\"));
    if (!path.toLower().endsWith(QStringLiteral(".exe"))) {
        return false;
    }
    return drive.match(path).hasMatch() || unc.match(path).hasMatch();
}

}  // namespace

bool RemoteControlHost::_controlOpen() const
{
    return _controlChannel && _controlChannel->state() == RtcDataChannelState::open;
}

bool RemoteControlHost::_sendControlMessage(const Json& message)
{
    if (!_controlOpen()) {
        return false;
    }
    try {
        _controlChannel->sendText(QString::fromUtf8(encodeControlMessage(message)));
        return true;
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(kTag, QStringLiteral("control send failed: ") + errorText(error));
        return false;
    }
}

void RemoteControlHost::_sendHostCapabilities()
{
    if (!_controlOpen()) {
        ZembraDiagnostics::log(QStringLiteral("reverse-master"),
                               QStringLiteral("capabilities deferred control=%1 reverseFrames=missing enabled=%2")
                                   .arg(_controlChannel ? rtcName(_controlChannel->state()) : QStringLiteral("missing"),
                                        flagText(_reverseFeatureEnabled)));
        return;
    }
    QStringList mimeTypes;
    if (_desktopStream) {
        for (const RtcCodecCapability& capability : _codecCapabilities) {
            mimeTypes << capability.mimeType;
        }
    }
    const bool mac = _options.useMacScreenCapture;
    const HostCapabilities capabilities{
        .reverseScreen = false,
        .remoteWallpaperControl = false,
        .remoteInput = mac ? _macInputGranted : true,
        .macRemoteInput = mac,
        .desktopVideoQuality = !mac,
        .desktopVideoQualityPreset = _currentPreset,
        .desktopVideoRelayRecovery = mac ? false : _viewerRelayRecovery,
        .desktopVideoCodecs = sendableDesktopVideoCodecs(mimeTypes),
        .monitors = _monitors,
        .monitorIndex = _currentMonitorIndex,
    };
    ZembraDiagnostics::log(kTag, QStringLiteral("sending HostCapabilities reverseScreen=") + flagText(_reverseFeatureEnabled));
    _sendControlMessage(host_message::hostCapabilities(capabilities));
}

void RemoteControlHost::_onControlMessage(const RtcDataChannelMessage& message)
{
    if (_disposed) {
        return;
    }
    std::optional<Json> raw;
    std::optional<ViewerControlMessage> read;
    try {
        raw = decodeControlMessage(message.data, message.binary);
        if (!raw) {
            return;
        }
        read = readViewerControlMessage(*raw);
    } catch (...) {
        printControlError(std::current_exception());
        return;
    }
    // A type neither end knows is dropped on both paths: guessed as a pointer move it would carry
    // coordinates nobody checked.
    if (!read) {
        return;
    }
    _handleControlMessage(std::move(*read), std::move(*raw));
}

QCoro::Task<void> RemoteControlHost::_handleControlMessage(ViewerControlMessage message, Json raw)
{
    auto alive = _alive;
    try {
        if (std::holds_alternative<RequestFileTransferMessage>(message)) {
            if (_fileTransferSender && !_disposed && _fileTransferSender->isOpen() && _options.onFileTransferRequested) {
                _options.onFileTransferRequested();
            }
        } else if (std::holds_alternative<DesktopVideoReadyMessage>(message)) {
            _viewerReady = true;
        } else if (auto* support = std::get_if<DesktopVideoFallbackSupportMessage>(&message)) {
            if (_options.useMacScreenCapture) {
                _sendHostCapabilities();
                co_return;
            }
            _viewerFallbackSupport = true;
            _viewerRelayFrames = support->relayFrames;
            _viewerRelayRecovery = support->relayRecovery;
            _sendHostCapabilities();
            if (_route == IceTransportRoute::turn && _desktopStream && _videoSender) {
                const bool applied = co_await _configureDesktopVideoSender(_videoSender, _currentPreset);
                if (!*alive) {
                    co_return;
                }
                if (!applied) {
                    co_await _activateRelayVideoFallback(QStringLiteral("Parametri video non applicabili su TURN."));
                }
            }
        } else if (std::holds_alternative<DesktopVideoFallbackRequestedMessage>(message)) {
            co_await _activateRelayVideoFallback(QStringLiteral("Il decoder remoto non riceve nuovi frame."));
        } else if (std::holds_alternative<DesktopVideoAdaptationRequestedMessage>(message)) {
            if (_viewerRelayRecovery && _route == IceTransportRoute::turn) {
                co_await _setDesktopVideoLoadReduced(true);
            }
        } else if (auto* codec = std::get_if<SetDesktopVideoCodecMessage>(&message)) {
            if (codec->requestId.isEmpty()) {
                co_return;
            }
            if (!codec->codec) {
                _sendControlMessage(host_message::desktopVideoCodecResult(
                    codec->requestId, std::nullopt, false, QStringLiteral("Codec richiesto non valido.")));
                co_return;
            }
            std::weak_ptr<bool> weak = _alive;
            const QString requestId = codec->requestId;
            const DesktopVideoCodec wanted = *codec->codec;
            _enqueueSignaling([this, weak, requestId, wanted]() -> QCoro::Task<void> {
                auto alive = weak.lock();
                if (alive && *alive) {
                    co_await _beginDesktopCodecChange(requestId, wanted);
                }
            });
        } else if (auto* powerShell = std::get_if<PowerShellCommandMessage>(&message)) {
            _runRemotePowerShell(*powerShell);
        } else if (auto* launch = std::get_if<LaunchElevatedExecutableMessage>(&message)) {
            _launchElevatedExecutable(*launch);
        } else if (std::holds_alternative<MinimizeHostWindowMessage>(message)) {
            if (_options.minimizeWindow) {
                co_await _options.minimizeWindow();
            }
        } else if (auto* mode = std::get_if<SetIceTransportModeMessage>(&message)) {
            co_await _applyRemoteIceTransportMode(*mode);
        } else if (auto* monitor = std::get_if<SetMonitorMessage>(&message)) {
            const bool switched = monitor->index ? co_await _switchMonitor(*monitor->index) : false;
            if (!*alive) {
                co_return;
            }
            if (!monitor->requestId.isEmpty()) {
                _sendControlMessage(host_message::monitorChangeResult(monitor->requestId, switched, _currentMonitorIndex));
            }
        } else if (auto* quality = std::get_if<SetDesktopVideoQualityMessage>(&message)) {
            co_await _applyDesktopVideoQuality(*quality);
        } else if (auto* wallpaper = std::get_if<SetDesktopWallpaperVisibleMessage>(&message)) {
            _wallpaperVisible = wallpaper->visible;
            co_await _setDesktopWallpaperSuppressed(!_wallpaperVisible);
        } else if (auto* reverse = std::get_if<SetReverseScreenActiveMessage>(&message)) {
            ZembraDiagnostics::log(kTag, QStringLiteral("received SetReverseScreenActive active=") + flagText(reverse->active));
            _setReverseScreenActive(reverse->active);
            if (!reverse->requestId.isEmpty()) {
                _sendControlMessage(host_message::reverseScreenModeResult(reverse->requestId, false, _reverseScreenActive));
            }
        } else if (std::holds_alternative<ReverseScreenStoppedMessage>(message)) {
            ZembraDiagnostics::log(kTag, QStringLiteral("received SetReverseScreenActive active=false"));
            _setReverseScreenActive(false);
        } else if (auto* permission = std::get_if<SetReverseInputEnabledMessage>(&message)) {
            const bool accepted = !permission->enabled;
            ZembraDiagnostics::log(kTag, QStringLiteral("input permission request enabled=%1 accepted=%2 active=%3 featureEnabled=%4")
                                             .arg(flagText(permission->enabled), flagText(accepted),
                                                  flagText(_reverseScreenActive), flagText(_reverseFeatureEnabled)));
            if (_options.onReverseInputPermission) {
                _options.onReverseInputPermission(false);
            }
            if (!permission->requestId.isEmpty()) {
                _sendControlMessage(host_message::reverseInputPermissionResult(permission->requestId, accepted, false));
            }
        } else if (auto* reverseInput = std::get_if<ReverseInputMessage>(&message)) {
            ZembraDiagnostics::log(kTag, QStringLiteral("input dropped allowed=%1 active=%2 eventMap=%3")
                                             .arg(flagText(_reverseInputEnabled), flagText(_reverseScreenActive),
                                                  flagText(reverseInput->event.has_value())));
        } else if (auto* input = std::get_if<RemoteInputMessage>(&message)) {
            if (_options.useMacScreenCapture) {
                Json event = input->toJson();
                co_await _forwardMacInput(std::move(event));
            } else {
                QString type = json::text(raw, "type");
                co_await _forwardLinkInput(*input, std::move(type));
            }
        }
    } catch (...) {
        if (*alive) {
            printControlError(std::current_exception());
        }
    }
}

QCoro::Task<void> RemoteControlHost::_forwardLinkInput(RemoteInputMessage input, QString type)
{
    if (!_normalInputAllowed || _reverseTransitionRunning) {
        ZembraDiagnostics::log(kTag, QStringLiteral("normal input dropped during reverse transition/active mode type=%1 "
                                                    "allowed=%2 active=%3 transitioning=%4")
                                         .arg(type, flagText(_normalInputAllowed), flagText(_reverseScreenActive),
                                              flagText(_reverseTransitionRunning)));
        co_return;
    }
    if (!_options.linkClient) {
        co_return;
    }
    const std::unique_ptr<InputEvent> event = _decodeInput(input);
    if (!event) {
        co_return;
    }
    co_await _options.linkClient->sendInput(*event);
}

std::unique_ptr<InputEvent> RemoteControlHost::_decodeInput(const RemoteInputMessage& input)
{
    // "TextInput" and "ReleaseMacInput" have no link-service event: dropped, not turned into a move.
    return linkInputEvent(input);
}

// ---- Requests with a result ----------------------------------------------------------------

QCoro::Task<void> RemoteControlHost::_applyRemoteIceTransportMode(SetIceTransportModeMessage request)
{
    auto alive = _alive;
    if (request.requestId.isEmpty()) {
        co_return;
    }
    std::optional<QString> error;
    try {
        if (!request.mode) {
            throw StateError(QStringLiteral("Modalità ICE non valida: ") + request.modeName);
        }
        if (!_peer) {
            throw StateError(QStringLiteral("Peer host non disponibile."));
        }
        co_await _refreshTurnIceServers(*request.mode == IceTransportMode::turn);
        if (!*alive) {
            co_return;
        }
        if (!_peer || _disposed) {
            throw StateError(QStringLiteral("Peer host non disponibile."));
        }
        _peer->setConfiguration(RtcConfiguration::fromJson(iceConfigurationForMode(*request.mode, _turnServers)));
        _iceMode = *request.mode;
    } catch (...) {
        error = _failureText(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    _sendControlMessage(host_message::iceTransportModeResult(request.requestId, !error, error));
}

QCoro::Task<bool> RemoteControlHost::_switchMonitor(int index)
{
    auto alive = _alive;
    if (_monitorSwitchInFlight || _reverseTransitionRunning) {
        co_return false;
    }
    const bool known = std::any_of(_monitors.begin(), _monitors.end(),
                                   [index](const ScreenMonitor& monitor) { return monitor.index == index; });
    if (!known) {
        co_return false;
    }
    if (index == _currentMonitorIndex) {
        co_return true;
    }
    _monitorSwitchInFlight = true;
    bool switched = false;
    try {
        const LinkStartCaptureOptions monitor{.monitor = index};
        switched = _options.linkClient && co_await _options.linkClient->startCapture(monitor);
    } catch (...) {
        if (*alive) {
            _monitorSwitchInFlight = false;
        }
        throw;
    }
    if (!*alive) {
        co_return false;
    }
    _monitorSwitchInFlight = false;
    if (switched) {
        _currentMonitorIndex = index;
        _lastFrameId.reset();
        _sendHostCapabilities();
    }
    co_return switched;
}

QCoro::Task<void> RemoteControlHost::_runRemotePowerShell(PowerShellCommandMessage request)
{
    auto alive = _alive;
    if (request.requestId.isEmpty()) {
        co_return;
    }
    auto refuse = [&](const QString& reason) {
        _sendControlMessage(host_message::powerShellResult(request.requestId, -1, QString(), reason, false));
    };
    if (!_options.allowRemotePowerShell) {
        refuse(QStringLiteral("PowerShell remoto non autorizzato dal PC ospitante."));
        co_return;
    }
    if (_powerShellRunning) {
        refuse(QStringLiteral("Un altro comando PowerShell è ancora in esecuzione."));
        co_return;
    }
    if (request.command.trimmed().isEmpty() || request.command.size() > kMaxPowerShellCommandLength) {
        refuse(QStringLiteral("Comando vuoto o superiore al limite di 32 KB."));
        co_return;
    }
    _powerShellRunning = true;
    std::optional<PowerShellExecution> execution;
    std::optional<QString> failure;
    try {
        if (_elevatedLinkClient) {
            execution = co_await _elevatedLinkClient->runPowerShell(request.command);
        }
    } catch (...) {
        failure = _failureText(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    _powerShellRunning = false;
    if (failure) {
        refuse(*failure);
    } else if (!execution) {
        refuse(QStringLiteral("Helper elevato non autenticato o non raggiungibile. Riavvia il QS aggiornato e approva "
                              "UAC all’avvio."));
    } else {
        _sendControlMessage(host_message::powerShellResult(request.requestId, execution->exitCode,
                                                           execution->standardOutput, execution->standardError,
                                                           execution->timedOut));
    }
}

QCoro::Task<void> RemoteControlHost::_launchElevatedExecutable(LaunchElevatedExecutableMessage request)
{
    auto alive = _alive;
    if (request.requestId.isEmpty()) {
        co_return;
    }
    auto refuse = [&](const QString& reason) {
        _sendControlMessage(host_message::elevatedExecutableResult(request.requestId, std::nullopt, std::nullopt, reason));
    };
    if (!_options.allowElevatedLaunch) {
        refuse(QStringLiteral("Avvio remoto di applicazioni admin non autorizzato dall’host."));
        co_return;
    }
    if (_elevatedLaunchRunning) {
        refuse(QStringLiteral("Un altro avvio elevato è già in corso."));
        co_return;
    }
    if (!isAbsoluteExePath(request.path)) {
        refuse(QStringLiteral("Inserisci il percorso assoluto di un file .exe sul PC remoto."));
        co_return;
    }
    qsizetype total = 0;
    for (const QString& argument : request.args) {
        total += argument.size();
    }
    if (request.args.size() > kMaxElevatedArguments || total > kMaxElevatedArgumentsLength) {
        refuse(QStringLiteral("Numero o dimensione degli argomenti oltre il limite."));
        co_return;
    }
    _elevatedLaunchRunning = true;
    std::optional<ElevatedExecutableLaunch> launch;
    std::optional<QString> failure;
    try {
        if (_elevatedLinkClient) {
            launch = co_await _elevatedLinkClient->launchElevatedExecutable(request.args, request.path);
        }
    } catch (...) {
        failure = _failureText(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    _elevatedLaunchRunning = false;
    if (failure) {
        refuse(*failure);
    } else if (!launch) {
        refuse(QStringLiteral("Helper elevato non autenticato o avvio non riuscito."));
    } else {
        _sendControlMessage(host_message::elevatedExecutableResult(request.requestId, launch->processId,
                                                                   launch->executable, std::nullopt));
    }
}

// ---- Reverse direction (refused) -----------------------------------------------------------

bool RemoteControlHost::_setReverseScreenActive(bool active)
{
    ZembraDiagnostics::log(kTag, QStringLiteral("reverse mode rejected because feature is disabled requested=") +
                                     flagText(active));
    return false;
}

bool RemoteControlHost::sendReverseInput(const Json&)
{
    ++_reverseInputCount;
    if (_reverseInputCount % 100 == 1) {
        ZembraDiagnostics::log(kTag, QStringLiteral("input not queued count=%1 allowed=%2 control=%3")
                                         .arg(_reverseInputCount)
                                         .arg(flagText(_reverseInputEnabled),
                                              _controlChannel ? rtcName(_controlChannel->state())
                                                              : QStringLiteral("missing")));
    }
    return false;
}

void RemoteControlHost::sendReverseScreenStopped()
{
    _reverseInputEnabled = false;
    if (_options.onReverseFrame) {
        _options.onReverseFrame(std::nullopt);
    }
    if (_options.onReverseMediaStream) {
        _options.onReverseMediaStream(nullptr);
    }
    if (_options.onReverseInputPermission) {
        _options.onReverseInputPermission(false);
    }
    _sendControlMessage(host_message::reverseScreenStopped());
}

}  // namespace zembra
