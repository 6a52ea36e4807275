#include "app/services/session/remote_control_host.h"

#include "platform/errors/errors.h"

namespace zembra {

RemoteControlHost::RemoteControlHost(Options options)
    : _options(std::move(options)), _wallpaper(std::make_unique<DesktopWallpaperController>())
{
    if (_options.linkClient) {
        _elevatedLinkClient = _options.linkClient->createSiblingClient();
    }
}

RemoteControlHost::~RemoteControlHost()
{
    *_alive = false;
}

QCoro::Task<void> RemoteControlHost::start()
{
    throw StateError(QStringLiteral("host session not available yet"));
    co_return;
}

QCoro::Task<void> RemoteControlHost::dispose()
{
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    _state = RemoteSessionState::closed;
    if (_options.onState) {
        _options.onState(_state);
    }
}

QCoro::Task<void> RemoteControlHost::prepareForWindowsRestart()
{
    // Set before the wait, so a reconnection in the meantime cannot hide the wallpaper again.
    // Unlike in _restoreDesktopWallpaper, an error here reaches the caller.
    _keepWallpaperRestored = true;
    co_await _wallpaper->dispose();
}

bool RemoteControlHost::canEnableMacRemoteInput() const
{
    return false;
}

QCoro::Task<bool> RemoteControlHost::enableMacRemoteInput()
{
    co_return false;
}

QCoro::Task<void> RemoteControlHost::disableMacRemoteInput()
{
    co_return;
}

QCoro::Task<void> RemoteControlHost::tryAutomaticMacRemoteInput()
{
    co_return;
}

QCoro::Task<void> RemoteControlHost::refreshAutomaticMacRemoteInput()
{
    co_return;
}

QCoro::Task<void> RemoteControlHost::sendFileToRemote(PeerFileByteStream, QString, qint64)
{
    throw StateError(QStringLiteral("Canale per l’invio file non disponibile."));
    co_return;
}

bool RemoteControlHost::sendReverseInput(const Json&)
{
    return false;
}

void RemoteControlHost::sendReverseScreenStopped() {}

}  // namespace zembra
