#pragma once

#include "app/services/session/transfer/peer_file_transfer.h"

#include <QTimer>
#include <functional>

namespace zembra {

// Redraws a screen for a file transfer's progress. The receiving side reports every 16 KiB piece,
// thousands a second: a redraw for each would keep the event loop drawing instead of taking in
// the data. A piece's report starts the progress interval, the ones within it join, and the
// redraw at its end shows the newest; any other phase (waiting, done, failed) shows at once.
class FileTransferRefresh {
public:
    explicit FileTransferRefresh(std::function<void()> refresh);

    void progressed(FileTransferPhase phase);

private:
    std::function<void()> _refresh;
    QTimer _timer;
};

}  // namespace zembra
