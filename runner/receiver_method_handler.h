#pragma once

#include "engine/method_channel.h"

#include <QPointer>
#include <cstdint>
#include <optional>

namespace zembra {

class MainWindow;

// The handler of "zembra/macos_receiver". It holds the window weakly: once the window is gone
// every call answers the error "window_closed".
MethodChannel::CallHandler receiverMethodHandler(QPointer<MainWindow> window);

// The display id argument of the enable calls: an integer that fits 32 unsigned bits, else none.
std::optional<std::uint32_t> displayIdArgument(const ChannelValue& argument);

}  // namespace zembra
