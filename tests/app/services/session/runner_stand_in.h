#pragma once

#include "engine/binary_messenger.h"

#include <QString>
#include <memory>

namespace zembra::test {

// The receiver program's main window with its real X11 desktop on `display`, the app library not
// loaded: its messenger answers "zembra/macos_receiver" as the program does. Kept apart so that
// the runner's headers and the app's never meet in one translation unit.
class RunnerStandIn {
public:
    explicit RunnerStandIn(const QString& display);
    ~RunnerStandIn();
    RunnerStandIn(const RunnerStandIn&) = delete;
    RunnerStandIn& operator=(const RunnerStandIn&) = delete;

    BinaryMessenger& messenger();
    static QString channelName();

private:
    struct Window;
    std::unique_ptr<Window> _window;
};

}  // namespace zembra::test
