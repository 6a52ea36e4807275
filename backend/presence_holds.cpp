/*
 * Decides by hash whether a heartbeat's reply is news for its device. News is answered at once;
 * anything else becomes a hold whose recheck composes a new reply. Both paths record the answer
 * through told(), and changed() marks that record so that the next heartbeat is not held.
 */
#include "backend/presence_holds.h"

namespace zembra::backend {

namespace {

std::size_t hashOf(const Json& reply)
{
    // Json keeps insertion order, so the same members in another order also count as news.
    return std::hash<std::string>{}(reply.dump());
}

}  // namespace

FunctionReply PresenceHolds::reply(const QString& deviceId, bool wasOnline, Json now, Compose compose)
{
    const auto last = _told.constFind(deviceId);
    const bool waiting = !now.contains("assignedSessionId") && !now.value("shutdownRequested", false);
    if (!wasOnline || !waiting || last == _told.constEnd() || last->changedSince || last->replyHash != hashOf(now)) {
        told(deviceId, now, false);
        return {std::move(now)};
    }
    FunctionReply held;
    // The callback keeps `this`, so this object must outlive the hold.
    held.hold = FunctionHold{.kind = HoldKind::heartbeat,
                             .topic = deviceId,
                             .recheck = [this, deviceId, compose = std::move(compose)](bool atBound) {
                                 Json reply = compose();
                                 // Answered for a change: whoever made it may wait for the
                                 // receiver's next heartbeat (a rename sends one at once).
                                 told(deviceId, reply, !atBound);
                                 return std::optional<FunctionReply>(std::move(reply));
                             }};
    return held;
}

void PresenceHolds::changed(const QString& deviceId)
{
    // A device without a record needs no mark: reply() answers it at once.
    const auto found = _told.find(deviceId);
    if (found != _told.end()) {
        found->changedSince = true;
    }
}

void PresenceHolds::told(const QString& deviceId, const Json& reply, bool changedSince)
{
    _told.insert(deviceId, {.replyHash = hashOf(reply), .changedSince = changedSince});
}

}  // namespace zembra::backend
