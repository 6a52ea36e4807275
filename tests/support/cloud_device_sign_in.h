#pragma once

#include "platform/firebase_auth/firebase_auth.h"
#include "tests/support/backend_process.h"

#include <QString>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra::test {

// Enrols a receiver with one of the backend's deployment packages and signs `auth` in to the
// tenant cloud as that device, as the receiver screen does. Returns the device id; throws when a
// step fails.
QCoro::Task<QString> signInCloudDevice(const BackendProcess& backend, FirebaseAuth& auth, BackendPackage package);

}  // namespace zembra::test
