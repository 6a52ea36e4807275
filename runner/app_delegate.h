#pragma once

#include <QString>
#include <functional>

namespace zembra {

// The application's start-up and end: sets the icon once launching has finished; closing the
// last window ends the program.
class AppDelegate {
public:
    struct Options {
        QString iconResource = QStringLiteral(":/zembra/AppIcon.png");
        // Where the system log line goes; stderr when empty.
        std::function<void(const QString&)> log;
    };

    AppDelegate() : AppDelegate(Options{}) {}
    explicit AppDelegate(Options options) : _options(std::move(options)) {}

    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    bool applicationSupportsSecureRestorableState() const { return true; }

private:
    Options _options;
};

}  // namespace zembra
