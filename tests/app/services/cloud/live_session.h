#pragma once

#include "tests/support/backend_process.h"

#include <QString>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra::test {

// Both sides of one session on a running backend, set up through its raw HTTP functions.
struct LiveSession {
    QString deviceId;
    QString deviceToken;
    QString sessionId;
    QString hostToken;
    QString operatorToken;
};

// Enrols a receiver, makes it present, claims it as the backend's operator and reads the
// receiver's session token from its next heartbeat. Throws when a step fails.
QCoro::Task<LiveSession> openLiveSession(const BackendProcess& backend);

}  // namespace zembra::test
