#include "app/screens/receiver/file_transfer_refresh.h"

namespace zembra {

FileTransferRefresh::FileTransferRefresh(std::function<void()> refresh) : _refresh(std::move(refresh))
{
    _timer.setSingleShot(true);
    _timer.setInterval(kPeerFileProgressInterval);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _refresh(); });
}

void FileTransferRefresh::progressed(FileTransferPhase phase)
{
    if (phase == FileTransferPhase::transferring) {
        if (!_timer.isActive()) {
            _timer.start();
        }
        return;
    }
    _timer.stop();
    _refresh();
}

}  // namespace zembra
