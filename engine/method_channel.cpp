/*
 * Translates between typed method calls and the byte messages of a messenger. An outgoing call is
 * encoded and sent, and its reply is decoded for the callback; an incoming one is decoded and
 * handled, and its result is encoded by the reply object. Codec errors on these paths become error
 * results.
 */
#include "engine/method_channel.h"

namespace zembra {

void MethodChannel::Reply::operator()(const MethodResult& result) const
{
    QByteArray encoded;
    try {
        // Encoding can refuse a handler's result, for example one holding an unsigned integer of
        // 2^63.
        encoded = StandardMethodCodec::encodeResult(result);
    } catch (const CodecError& error) {
        // Answered later, a throw would reach no caller: the caller hears why instead.
        encoded = StandardMethodCodec::encodeResult(
            MethodResult::error(QStringLiteral("malformed_reply"), QString::fromUtf8(error.what())));
    }
    _reply(encoded);
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name) : _messenger(messenger), _name(std::move(name)) {}

void MethodChannel::setMethodCallHandler(CallHandler handler) const
{
    if (!handler) {
        _messenger.setMessageHandler(_name, {});
        return;
    }
    // Captures the handler by value and nothing of this channel object, which the messenger's
    // entry may outlive.
    _messenger.setMessageHandler(_name, [handler](const QByteArray& message, BinaryMessenger::Reply reply) {
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError& error) {
            reply(StandardMethodCodec::encodeResult(
                MethodResult::error(QStringLiteral("malformed_call"), QString::fromUtf8(error.what()))));
            return;
        }
        handler(call, Reply(std::move(reply)));
    });
}

void MethodChannel::invokeMethod(const std::string& method, const ChannelValue& arguments,
                                 std::function<void(const MethodResult&)> onResult) const
{
    QByteArray message;
    try {
        message = StandardMethodCodec::encodeMethodCall({method, arguments});
    } catch (const CodecError& error) {
        // Nothing has been sent at this point, so the callback runs before this method returns.
        onResult(MethodResult::error(QStringLiteral("malformed_call"), QString::fromUtf8(error.what())));
        return;
    }
    _messenger.send(_name, message, [onResult](const QByteArray& reply) {
        MethodResult result;
        try {
            // The messenger's empty reply decodes without error to the not-implemented result, so
            // a channel with no handler ends up there.
            result = StandardMethodCodec::decodeResult(reply);
        } catch (const CodecError& error) {
            result = MethodResult::error(QStringLiteral("malformed_reply"), QString::fromUtf8(error.what()));
        }
        onResult(result);
    });
}

}  // namespace zembra
