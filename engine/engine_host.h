#pragma once

#include "engine/binary_messenger.h"

class QWidget;

namespace zembra {

// What the app library's entry is handed: the messenger that carries its channels and the
// view its root widget goes into.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    virtual BinaryMessenger& messenger() = 0;
    // Takes ownership of `root` and shows it as the whole content of the engine view.
    virtual void setRootWidget(QWidget* root) = 0;
    virtual QWidget* view() = 0;
};

// The entries the app library exports: the receiver's, and the technician's console's. The program
// chooses which one it runs.
using AppEntry = void (*)(EngineHost& host);
inline constexpr const char* appEntrySymbol = "zembra_app_main";
inline constexpr const char* consoleEntrySymbol = "zembra_console_main";

}  // namespace zembra
