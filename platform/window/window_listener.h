#pragma once

namespace zembra {

// Told of the main window's events by the window manager.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowFocus() = 0;
    virtual void onWindowRestore() = 0;
    virtual void onWindowClose() = 0;
};

}  // namespace zembra
