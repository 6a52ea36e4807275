#pragma once

#include "platform/preferences/preferences.h"

#include <QString>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// The installation's identifier towards the backend: created once, kept in the preferences,
// never rotated or deleted.
class ZembraTrustedDeviceIdentity {
public:
    static inline const QString preferenceKey = QStringLiteral("zembra.trustedDeviceId");

    // The stored identifier (untrimmed), or a new one stored first; concurrent first calls get the
    // same identifier. Preferences failures are thrown to the caller.
    static QCoro::Task<QString> getDeviceId();
    static QCoro::Task<QString> getDeviceId(Preferences& preferences);

    // 32 bytes from the system's secure random source, base64url without padding (43 characters).
    static QString generate();
};

}  // namespace zembra
