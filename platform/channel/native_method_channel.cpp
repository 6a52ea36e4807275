/*
 * Turns the callback reply of a method channel into an awaitable: the reply handler settles a
 * completer that the calling coroutine waits on.
 */
#include "platform/channel/native_method_channel.h"

#include "platform/async/completer.h"
#include "platform/errors/errors.h"

namespace zembra {

NativeMethodChannel::NativeMethodChannel(BinaryMessenger& messenger, QString name) : _channel(messenger, std::move(name))
{
}

QCoro::Task<Json> NativeMethodChannel::invokeMethod(std::string method, Json arguments)
{
    Completer<Json> reply;
    QString channelName = _channel.name();
    // The captured completer is a copy sharing state with the awaited one, so the reply may come
    // before or after the co_await below. The name is copied too, so the handler needs nothing
    // from this object.
    _channel.invokeMethod(method, arguments, [reply, method, channelName](const MethodResult& result) mutable {
        switch (result.kind) {
        case MethodResult::Kind::success:
            reply.complete(result.value);
            break;
        case MethodResult::Kind::error:
            reply.fail(PlatformError(result.code, result.message.value_or(QString()), result.details));
            break;
        case MethodResult::Kind::notImplemented:
            reply.fail(MissingPluginError(QString::fromStdString(method), channelName));
            break;
        }
    });
    co_return co_await reply;
}

}  // namespace zembra
