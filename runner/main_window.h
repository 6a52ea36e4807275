#pragma once

#include "runner/desktop/desktop.h"
#include "runner/mac_session_input.h"

#include <QMainWindow>
#include <QString>
#include <memory>
#include <vector>

namespace zembra {

class EngineView;

// The program's one window: hosts the engine view, which runs the app library, answers the
// method channel "zembra/macos_receiver" and owns the session input injector.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        Desktop desktop;
        // Empty: the engine's default app library.
        QString appLibrary{};
        // The app library's entry; empty: the receiver's.
        QString appEntry{};
    };

    // The window on the X11 desktop of $DISPLAY.
    MainWindow();
    explicit MainWindow(Options options);
    ~MainWindow() override;

    MacSessionInput& remoteInput() { return *_remoteInput; }
    Desktop& desktop() { return _desktop; }
    EngineView* engineView() const { return _engineView; }
    const std::vector<QString>& registeredPlugins() const { return _registeredPlugins; }

    static inline const QString channelName = QStringLiteral("zembra/macos_receiver");

private:
    static std::unique_ptr<MacSessionInput> createRemoteInput(Desktop& desktop);
    void awakeFromNib(const QString& appLibrary, const QString& appEntry);

    Desktop _desktop;
    std::unique_ptr<MacSessionInput> _remoteInput;
    EngineView* _engineView = nullptr;
    std::vector<QString> _registeredPlugins;
};

}  // namespace zembra
