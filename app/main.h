#pragma once

#include "engine/engine_host.h"
#include "platform/json/json_read.h"

#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

class ZembraWindowsNotifications;

// The start-up steps of the app library, in order; the entry `zembra_app_main` starts them.
QCoro::Task<void> runApp(EngineHost& host);

// Start-up step: the saved accent, at most 2 s; a failure is reported and start-up goes on.
QCoro::Task<void> applySavedAccent();

// Start-up step: desktop notifications, at most 2 s; a failure or the time-out is printed once and
// start-up goes on without them.
QCoro::Task<void> initializeNotifications(ZembraWindowsNotifications& notifications);

// Background entry for cloud push messages. Nothing registers it.
QCoro::Task<void> _firebaseMessagingBackgroundHandler(const Json& message);

}  // namespace zembra
