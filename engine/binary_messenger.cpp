#include "engine/binary_messenger.h"

#include <memory>

namespace zembra {

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler)
{
    if (handler) {
        _handlers[channel] = std::move(handler);
    } else {
        _handlers.erase(channel);
    }
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, Reply onReply)
{
    auto answered = std::make_shared<bool>(false);
    auto once = [answered, onReply](const QByteArray& reply) {
        if (*answered) {
            return;
        }
        *answered = true;
        if (onReply) {
            onReply(reply);
        }
    };
    auto it = _handlers.find(channel);
    if (it == _handlers.end()) {
        once({});
        return;
    }
    // Copy: the handler may replace itself while it runs.
    Handler handler = it->second;
    handler(message, once);
    once({});
}

}  // namespace zembra
