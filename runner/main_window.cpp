#include "runner/main_window.h"

#include "engine/engine_view.h"

namespace zembra {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    _engineView = new EngineView(this);
    setCentralWidget(_engineView);
}

}  // namespace zembra
