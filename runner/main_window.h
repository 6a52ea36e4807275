#pragma once

#include <QMainWindow>

namespace zembra {

class EngineView;

// The program's one window: hosts the engine view, which runs the app library.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    EngineView* engineView() const { return _engineView; }

private:
    EngineView* _engineView = nullptr;
};

}  // namespace zembra
