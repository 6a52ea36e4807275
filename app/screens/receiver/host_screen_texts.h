#pragma once

#include "app/services/session/host/desktop_video.h"
#include "platform/json/json_read.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace zembra {

// Local time as "2025-03-07 09:15:02.123456"; the microsecond digits only when they are not zero.
QString formatOnlineSince(const QDateTime& localTime, int microsecondOfMillisecond = 0);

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
