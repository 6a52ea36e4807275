#pragma once

#include "backend/backend_function.h"

#include <QHash>
#include <QString>
#include <cstddef>
#include <functional>

namespace zembra::backend {

// Decides which receiver heartbeats wait for news. A waiting receiver beats again at once after
// going online and after a held answer, else 15 s after its last heartbeat started; when nothing
// about it changed since its last answer, the heartbeat is held until something does
// (a claim, a shutdown request, a rename, its chat) or until the bound. A heartbeat that brings
// the receiver online, carries news or follows a change of the device (or a heartbeat answered
// for one) is answered at once: somebody may be waiting for it (going online, a rename, the end
// of a session).
class PresenceHolds {
public:
    using Compose = std::function<Json()>;

    // The reply to a heartbeat of `deviceId` whose reply would be `now`; `compose` makes the reply
    // again (and may throw as a function does) when a held one is answered.
    FunctionReply reply(const QString& deviceId, bool wasOnline, Json now, Compose compose);
    // Something about the device changed: its next heartbeat is answered at once.
    void changed(const QString& deviceId);

private:
    // What the device was last told, and whether it changed since.
    struct Told {
        std::size_t replyHash = 0;
        bool changedSince = false;
    };

    void told(const QString& deviceId, const Json& reply, bool changedSince);

    QHash<QString, Told> _told;
};

}  // namespace zembra::backend
