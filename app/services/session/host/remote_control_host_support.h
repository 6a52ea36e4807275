#pragma once

// Small pieces the host's source files share; not part of its interface.

#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_types.h"

#include <QList>
#include <QString>
#include <vector>

namespace zembra::host_detail {

// Flags as the host's log lines write them.
inline QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The layer's statistics reports as the maps the route and video readers take.
inline std::vector<Json> statsMaps(const QList<RtcStatsReport>& reports)
{
    std::vector<Json> maps;
    maps.reserve(std::size_t(reports.size()));
    for (const RtcStatsReport& report : reports) {
        maps.push_back(report.toJson());
    }
    return maps;
}

}  // namespace zembra::host_detail
