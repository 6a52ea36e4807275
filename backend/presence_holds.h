#pragma once

#include "backend/backend_function.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>

namespace zembra::backend {

// Decides which receiver heartbeats wait for news. A waiting receiver beats again a while after
// each answer; when nothing about it changed since, the heartbeat is held until something does
// (a claim, a shutdown request, a rename, its chat) or until the bound. A heartbeat that brings
// the receiver online, carries news, follows a change of the device (or a heartbeat answered
// for one) or comes well before the receivers' pace after an answer given at once is answered at
// once: somebody may be waiting for it (going online, a rename, the end of a session).
class PresenceHolds {
public:
    using Compose = std::function<Json()>;

    // The reply to a heartbeat of `deviceId` whose reply would be `now`; `compose` makes the reply
    // again (and may throw as a function does) when a held one is answered.
    FunctionReply reply(const QString& deviceId, bool wasOnline, Json now, Compose compose);
    // Something about the device changed: its next heartbeat is answered at once.
    void changed(const QString& deviceId);

private:
    // What the device was last told and when, and whether it changed since.
    struct Told {
        std::size_t replyHash = 0;
        std::int64_t atMs = 0;
        bool changedSince = false;
        // Answered at the bound: the receiver beats again at once and is held again.
        bool heldToBound = false;
    };

    void told(const QString& deviceId, const Json& reply, bool changedSince, bool heldToBound = false);

    QHash<QString, Told> _told;
};

}  // namespace zembra::backend
