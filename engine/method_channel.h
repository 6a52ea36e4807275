#pragma once

#include "engine/binary_messenger.h"
#include "engine/standard_method_codec.h"

#include <functional>

namespace zembra {

// A named channel of method calls over a messenger, encoded with StandardMethodCodec.
class MethodChannel {
public:
    // The answer to one call, given before the handler returns or after a wait of its own (keep a
    // copy). The first answer counts; a reply whose last copy goes unanswered is not implemented.
    class Reply {
    public:
        explicit Reply(BinaryMessenger::Reply reply) : _reply(std::move(reply)) {}
        void operator()(const MethodResult& result) const;

    private:
        BinaryMessenger::Reply _reply;
    };

    using CallHandler = std::function<void(const MethodCall& call, Reply reply)>;

    MethodChannel(BinaryMessenger& messenger, QString name);

    const QString& name() const { return _name; }

    // Installs the handler on the messenger; the messenger keeps it after this object is gone.
    // A call that does not decode is answered with the error "malformed_call".
    void setMethodCallHandler(CallHandler handler) const;

    // Calls `method`; `onResult` gets the decoded reply (an undecodable reply is the error "malformed_reply").
    void invokeMethod(const std::string& method, const ChannelValue& arguments,
                      std::function<void(const MethodResult&)> onResult) const;

private:
    BinaryMessenger& _messenger;
    QString _name;
};

}  // namespace zembra
