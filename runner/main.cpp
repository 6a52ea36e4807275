#include "runner/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    auto* window = new zembra::MainWindow;
    window->resize(980, 680);
    window->show();
    return QApplication::exec();
}
