/*
 * Routes each message to the handler registered for its channel and carries the answer back
 * through state shared by the copies of a reply. Sending calls the handler synchronously, and
 * destroying the last copy of an unanswered reply delivers an empty array, which is also how a
 * send without a handler ends.
 */
#include "engine/binary_messenger.h"

#include <utility>

namespace zembra {

struct BinaryMessenger::Reply::State {
    ReplyHandler onReply;
    bool answered = false;

    void answer(const QByteArray& reply)
    {
        if (std::exchange(answered, true)) {
            return;
        }
        // Taken out of the member first, so the callback is released after its single run; an
        // empty one is skipped.
        if (ReplyHandler handler = std::exchange(onReply, nullptr)) {
            handler(reply);
        }
    }

    ~State() { answer({}); }
};

BinaryMessenger::Reply::Reply(ReplyHandler onReply) : _state(std::make_shared<State>())
{
    _state->onReply = std::move(onReply);
}

void BinaryMessenger::Reply::operator()(const QByteArray& reply) const
{
    _state->answer(reply);
}

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler)
{
    if (handler) {
        _handlers[channel] = std::move(handler);
    } else {
        _handlers.erase(channel);
    }
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, ReplyHandler onReply)
{
    Reply reply(std::move(onReply));
    auto it = _handlers.find(channel);
    if (it == _handlers.end()) {
        return;  // dropped unanswered: the empty reply
    }
    // Copy: the handler may replace itself while it runs.
    Handler handler = it->second;
    handler(message, std::move(reply));
}

}  // namespace zembra
