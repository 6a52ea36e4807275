#pragma once

#include "engine/method_channel.h"
#include "platform/json/json_read.h"

#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// The app side of a method channel: a call as an awaitable that yields the success value,
// throws PlatformError for an error reply and MissingPluginError for the not-implemented one.
class NativeMethodChannel {
public:
    NativeMethodChannel(BinaryMessenger& messenger, QString name);

    QCoro::Task<Json> invokeMethod(std::string method, Json arguments = nullptr);

private:
    MethodChannel _channel;
};

}  // namespace zembra
