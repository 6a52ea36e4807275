#pragma once

#include "engine/engine_host.h"
#include "platform/json/json_read.h"

#include <QString>
#include <functional>
#include <qcoro6/qcoro/qcorotask.h>

class QWidget;

namespace zembra {

class ZembraWindowsNotifications;

// What a program of the app library starts on: its window's title and whether the window may be
// maximised, and the page it shows.
struct AppStart {
    QString windowTitle{};
    bool maximizable = false;
    std::function<QWidget*()> createRoot{};
};

// The start-up steps of the app library, in order, for the receiver: the entry `zembra_app_main`
// starts them.
QCoro::Task<void> runApp(EngineHost& host);
// The same steps for another program's page (the technician's console, `zembra_console_main`).
QCoro::Task<void> runApp(EngineHost& host, AppStart start);
// Runs the start-up steps without waiting; a failure is reported.
void startApp(EngineHost& host, AppStart start);

// The TLS trust of the process: a team's private authority installed beside the program, under
// its prefix's share/zembra/ (so an installation that moved keeps it); else the system's store.
void configureTlsTrust();

// Start-up step: the saved accent, at most 2 s; a failure is reported and start-up goes on.
QCoro::Task<void> applySavedAccent();

// Start-up step: desktop notifications, at most 2 s; a failure or the time-out is printed once and
// start-up goes on without them.
QCoro::Task<void> initializeNotifications(ZembraWindowsNotifications& notifications);

// Background entry for cloud push messages. Nothing registers it.
QCoro::Task<void> _firebaseMessagingBackgroundHandler(const Json& message);

}  // namespace zembra
