#pragma once

#include "app/config/build_settings.h"
#include "app/services/session/protocol/peer_connection_recovery.h"
#include "app/services/session/protocol/remote_control_types.h"
#include "app/services/session/transfer/peer_file_part_ledger.h"

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace zembra {

class Preferences;
class ZembraMasterApi;

// Where an operator tab's sessions go and how long they may take; the build's defaults unless a
// test points them at its own backend and loopback peers.
struct OperatorSessionSettings {
    QString apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
    // A receiver that is online answers within seconds; 45 s covers a slow start of its capture.
    std::chrono::milliseconds connectWatchdog{45'000};
    // The operator's own link service (the receiver's is 8767); tests run a stand-in on a free port.
    int linkPort = 8768;
    // The preferences the tab reads at start; the process-wide store when none.
    Preferences* preferences = nullptr;
    // The viewer's timers, its 120 s recovery window among them.
    RecoveryTimerSource viewerTimers = qtRecoveryTimerSource();
    // Borrowed: lists the part files of the files the tabs receive; the workspace lends the
    // console's own when none.
    PeerFilePartLedger* partFiles = nullptr;
};

// The console process's one list of part files, swept at its first use. The receiver keeps its
// own: a receiver and a console of the same user would otherwise delete each other's live files.
PeerFilePartLedger& consolePartFiles();

// The parameters of one operator tab, fixed for the tab's life.
struct OperatorScreenOptions {
    ZembraMasterApi* masterApi = nullptr;  // borrowed from the master console
    QString tenantId{};
    std::optional<QString> initialDeviceId{};
    std::optional<QString> initialChatNotificationPayload{};
    QString kind = QStringLiteral("quick_support");  // or "system_agent"
    bool canManageDevices = false;
    // The host's display name when a claim succeeds; none once the session has ended.
    std::function<void(const std::optional<QString>& hostDisplayName)> onSessionChanged{};
    OperatorSessionSettings session{};
};

}  // namespace zembra
