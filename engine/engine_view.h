#pragma once

#include "engine/engine_host.h"

#include <QLibrary>
#include <QWidget>

namespace zembra {

// The engine's view: loads the app library, runs its entry on the event loop (after the
// window's own start-up has finished), and hosts the root widget it hands back.
class EngineView : public QWidget, public EngineHost {
    Q_OBJECT

public:
    // `libraryPath` empty: libApp.so next to the engine library, or $ZEMBRA_APP_LIBRARY. `entrySymbol`:
    // the entry of the library to run.
    explicit EngineView(QWidget* parent = nullptr, QString libraryPath = {}, QString entrySymbol = {});
    ~EngineView() override;

    BinaryMessenger& messenger() override { return _messenger; }
    void setRootWidget(QWidget* root) override;
    QWidget* view() override { return this; }

    // Empty until loading the app library failed.
    QString loadError() const { return _loadError; }

Q_SIGNALS:
    void appStarted();
    void appFailed(const QString& error);

private:
    void runApp();

    BinaryMessenger _messenger;
    QLibrary _library;
    QByteArray _entrySymbol;
    QWidget* _root = nullptr;
    QString _loadError;
};

}  // namespace zembra
