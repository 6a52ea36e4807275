#pragma once

#include "engine/binary_messenger.h"
#include "engine/standard_method_codec.h"

#include <functional>

namespace zembra {

// A named channel of method calls over a messenger, encoded with StandardMethodCodec.
class MethodChannel {
public:
    using Respond = std::function<void(const MethodResult& result)>;
    using CallHandler = std::function<void(const MethodCall& call, const Respond& respond)>;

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
