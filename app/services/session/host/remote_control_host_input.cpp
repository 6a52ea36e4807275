// Remote input on the macOS path: the native program grants it and posts each event.

#include "app/services/session/host/remote_control_host.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

namespace zembra {

namespace {

const QString kTag = QStringLiteral("mac-remote-input");

}  // namespace

bool RemoteControlHost::canEnableMacRemoteInput() const
{
    return _options.useMacScreenCapture && !_disposed && _mainDisplayId && _state == RemoteSessionState::connected &&
           _controlOpen();
}

QCoro::Task<bool> RemoteControlHost::enableMacRemoteInput()
{
    auto alive = _alive;
    if (!canEnableMacRemoteInput() || _macInputRequestPending) {
        co_return false;
    }
    if (_macInputGranted) {
        co_return true;
    }
    const int generation = ++_macInputGeneration;
    _macInputRequestPending = true;
    const char* method = _options.automaticMacRemoteInput ? "enableAutomaticRemoteInput" : "enableRemoteInput";
    Json answer;
    try {
        Json display = *_mainDisplayId;
        answer = co_await _callNative(method, std::move(display));
    } catch (...) {
        if (*alive && _macInputGeneration == generation) {
            _macInputRequestPending = false;
        }
        throw;
    }
    if (!*alive) {
        co_return false;
    }
    if (_macInputGeneration != generation) {
        co_return false;
    }
    _macInputRequestPending = false;
    if (!canEnableMacRemoteInput() || answer != Json(true)) {
        co_return false;
    }
    _macInputGranted = true;
    if (_options.onMacRemoteInputChanged) {
        _options.onMacRemoteInputChanged(true);
    }
    _sendHostCapabilities();
    co_return true;
}

QCoro::Task<void> RemoteControlHost::tryAutomaticMacRemoteInput()
{
    auto alive = _alive;
    if (!_options.automaticMacRemoteInput || !canEnableMacRemoteInput() || _macInputRequestPending) {
        co_return;
    }
    bool granted = false;
    try {
        granted = co_await enableMacRemoteInput();
    } catch (const PlatformError& error) {
        if (!*alive) {
            co_return;
        }
        ZembraDiagnostics::log(kTag, QStringLiteral("automatic grant failed: ") + errorText(error));
        if (canEnableMacRemoteInput() && _options.onMacRemoteInputChanged) {
            _options.onMacRemoteInputChanged(false);
        }
        co_return;
    }
    if (*alive && !granted && canEnableMacRemoteInput() && _options.onMacRemoteInputChanged) {
        _options.onMacRemoteInputChanged(false);
    }
}

QCoro::Task<void> RemoteControlHost::refreshAutomaticMacRemoteInput()
{
    auto alive = _alive;
    if (!_options.automaticMacRemoteInput || !canEnableMacRemoteInput()) {
        co_return;
    }
    if (_macInputGranted) {
        co_await disableMacRemoteInput();
        if (!*alive) {
            co_return;
        }
    }
    co_await tryAutomaticMacRemoteInput();
}

QCoro::Task<void> RemoteControlHost::disableMacRemoteInput()
{
    auto alive = _alive;
    if (!_macInputGranted && !_macInputRequestPending) {
        co_return;
    }
    ++_macInputGeneration;
    const bool wasGranted = _macInputGranted;
    _macInputRequestPending = false;
    _macInputGranted = false;
    if (wasGranted && !_disposed) {
        if (_options.onMacRemoteInputChanged) {
            _options.onMacRemoteInputChanged(false);
        }
        _sendHostCapabilities();
    }
    try {
        co_await _callNative("disableRemoteInput");
    } catch (const PlatformError& error) {
        if (*alive) {
            ZembraDiagnostics::log(kTag, QStringLiteral("session revoke failed: ") + errorText(error));
        }
    }
}

QCoro::Task<void> RemoteControlHost::_forwardMacInput(Json event)
{
    auto alive = _alive;
    if (!_macInputGranted || !canEnableMacRemoteInput()) {
        co_return;
    }
    const int generation = _macInputGeneration;
    const Json posted = co_await _callNative("sendRemoteInput", std::move(event));
    if (!*alive) {
        co_return;
    }
    if (posted != Json(true) && _macInputGeneration == generation) {
        co_await disableMacRemoteInput();
    }
}

}  // namespace zembra
