#pragma once

#include "app/services/session/transfer/peer_file_transfer.h"

#include <QString>

namespace zembra {

// "1023 B", "1.5 KB", "2.0 MB": binary units, one decimal, a point as separator.
QString formatFileSize(qint64 bytes);

// The word a progress row starts with, by phase and direction.
QString fileTransferPhaseWord(FileTransferPhase phase, bool outgoing);

// The share of the file as a whole percentage, halves away from zero, e.g. "42%".
QString fileTransferPercentText(double fraction);

}  // namespace zembra
