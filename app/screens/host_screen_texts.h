#pragma once

#include "app/services/session/desktop_video.h"
#include "app/services/session/peer_file_transfer.h"
#include "platform/json/json_read.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace zembra {

// "1023 B", "1.5 KB", "2.0 MB": binary units, one decimal, a point as separator.
QString formatFileSize(qint64 bytes);

// Local time as "2025-03-07 09:15:02.123456"; the microsecond digits only when they are not zero.
QString formatOnlineSince(const QDateTime& localTime, int microsecondOfMillisecond = 0);

// The word a progress row starts with, by phase and direction.
QString fileTransferPhaseWord(FileTransferPhase phase, bool outgoing);

// The share of the file as a whole percentage, halves away from zero, e.g. "42%".
QString fileTransferPercentText(double fraction);

// The connected block's statistics line of the outgoing video.
QString hostStatsText(const HostStats& stats);

// What the permission answer of the native program means for the person.
struct MacPermissionAnswer {
    // The guidance to show; none when every permission is granted.
    std::optional<QString> message;
};

// Reads a "requestReceiverPermissions"/"checkReceiverPermissions" answer. An answer without both
// "screen" and "input" is the failure text itself.
MacPermissionAnswer readMacPermissionAnswer(const Json& answer);

}  // namespace zembra
