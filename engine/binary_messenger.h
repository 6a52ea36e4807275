#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>

namespace zembra {

// Named binary channels between the app library and the program hosting it. Both live on the
// one main thread, so a message is delivered synchronously to the handler of its channel.
class BinaryMessenger {
public:
    using Reply = std::function<void(const QByteArray& reply)>;
    using Handler = std::function<void(const QByteArray& message, const Reply& reply)>;

    // Installs (or, with an empty handler, removes) the handler of `channel`.
    void setMessageHandler(const QString& channel, Handler handler);

    // Sends `message` on `channel`; `onReply` receives the handler's reply exactly once,
    // or the empty reply when no handler is installed or the handler never answers.
    void send(const QString& channel, const QByteArray& message, Reply onReply);

private:
    std::map<QString, Handler> _handlers;
};

}  // namespace zembra
