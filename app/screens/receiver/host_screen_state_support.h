#pragma once

// Rules the receiver state's parts share: which failures end a session or the identity, and small
// task helpers.

#include "app/screens/receiver/host_screen_state.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"

namespace zembra::host_screen_state_support {

inline const QString deviceNotActive = QStringLiteral("device_not_active");

// A session's credentials that the backend no longer accepts.
inline bool isSessionRefusal(const std::exception_ptr& error)
{
    const std::optional<HttpError> http = httpErrorOf(error);
    return http && (http->status() == 401 || http->status() == 410);
}

// The backend no longer knows the device.
inline bool isDeviceRefusal(const std::exception_ptr& error)
{
    const std::optional<HttpError> http = httpErrorOf(error);
    return http && http->code() == deviceNotActive;
}

inline QCoro::Task<void> awaitCompleter(Completer<void> completer)
{
    co_await completer;
}

// Runs `task` into `completer`, so that any number of callers can wait for one run.
inline QCoro::Task<void> runInto(QCoro::Task<void> task, Completer<void> completer)
{
    try {
        co_await std::move(task);
        completer.complete();
    } catch (...) {
        completer.fail(std::current_exception());
    }
}

inline HostHeartbeatResponse fromDeviceHeartbeat(const DeviceHeartbeat& beat)
{
    HostHeartbeatResponse reply;
    reply.hostId = beat.deviceId;
    reply.hostToken = beat.sessionToken.value_or(QString());
    if (beat.assignedSessionId && !beat.assignedSessionId->isEmpty()) {
        reply.assignedSessionId = beat.assignedSessionId;
    }
    reply.displayName = beat.displayName;
    reply.tenantId = beat.tenantId;
    reply.tenantName = beat.tenantName;
    reply.cloudAccessEnabled = beat.cloudAccessEnabled;
    reply.shutdownRequested = beat.shutdownRequested;
    reply.chatHeartbeatSupported = beat.chatHeartbeatSupported;
    reply.chatGeneration = beat.chatGeneration;
    reply.chatLastOperatorSeq = beat.chatLastOperatorSeq;
    return reply;
}

inline QCoro::Task<std::optional<QString>> refuseFile()
{
    co_return std::nullopt;
}

inline const QString closedText = QStringLiteral("Richiesta di assistenza terminata.");
inline const QString remoteInputUnavailable = QStringLiteral(
    "Controllo remoto non disponibile: abilita Zembra in Privacy e sicurezza → Accessibilità, poi torna al QS.");

}  // namespace zembra::host_screen_state_support
