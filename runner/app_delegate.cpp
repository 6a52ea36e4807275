#include "runner/app_delegate.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <cstdio>

namespace zembra {

void AppDelegate::applicationDidFinishLaunching()
{
    QPixmap image;
    if (!QFile::exists(_options.iconResource) || !image.load(_options.iconResource)) {
        QString line = QStringLiteral("Unable to load the Zembra application icon from the app bundle.");
        if (_options.log) {
            _options.log(line);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(line));
        }
        return;
    }
    QApplication::setWindowIcon(QIcon(image));
}

}  // namespace zembra
