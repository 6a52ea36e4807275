#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>

namespace zembra {

// Named binary channels between the app library and the program hosting it. Both live on the
// one main thread: a message is handed to the handler of its channel at once, and the handler
// answers then or later (after a wait of its own), always on that thread.
class BinaryMessenger {
public:
    using ReplyHandler = std::function<void(const QByteArray& reply)>;

    // The answer to one message. Copies share it: the first answer counts, later ones are
    // ignored, and when the last copy goes unanswered the sender gets the empty reply.
    class Reply {
    public:
        explicit Reply(ReplyHandler onReply);
        void operator()(const QByteArray& reply) const;

    private:
        struct State;
        std::shared_ptr<State> _state;
    };

    using Handler = std::function<void(const QByteArray& message, Reply reply)>;

    // Installs (or, with an empty handler, removes) the handler of `channel`.
    void setMessageHandler(const QString& channel, Handler handler);

    // Sends `message` on `channel`; `onReply` receives the handler's reply exactly once,
    // or the empty reply when no handler is installed or the handler drops its reply unanswered.
    void send(const QString& channel, const QByteArray& message, ReplyHandler onReply);

private:
    std::map<QString, Handler> _handlers;
};

}  // namespace zembra
