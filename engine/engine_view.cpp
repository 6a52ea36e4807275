#include "engine/engine_view.h"

#include "engine/engine_binding.h"

#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <dlfcn.h>

namespace zembra {

namespace {

QString defaultLibraryPath()
{
    QString fromEnvironment = qEnvironmentVariable("ZEMBRA_APP_LIBRARY");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    // Beside the engine library itself: the build folder holds both next to the program, an
    // installation in a private library folder that the program reaches through its run path.
    Dl_info engine{};
    if (dladdr(reinterpret_cast<const void*>(&defaultLibraryPath), &engine) == 0 || !engine.dli_fname) {
        return QStringLiteral("libApp.so");
    }
    return QFileInfo(QString::fromLocal8Bit(engine.dli_fname)).absolutePath() + QStringLiteral("/libApp.so");
}

}  // namespace

EngineView::EngineView(QWidget* parent, QString libraryPath, QString entrySymbol)
    : QWidget(parent), _entrySymbol(entrySymbol.isEmpty() ? QByteArray(appEntrySymbol) : entrySymbol.toLatin1())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _library.setFileName(libraryPath.isEmpty() ? defaultLibraryPath() : libraryPath);
    QTimer::singleShot(0, this, &EngineView::runApp);
}

EngineView::~EngineView()
{
    EngineBinding::detach(*this);
    // The root widget's code lives in the library: delete it before the library may go.
    delete _root;
}

// Passing the current root again must change nothing, or the widget would be deleted and then
// shown; null just removes the old root.
void EngineView::setRootWidget(QWidget* root)
{
    if (_root == root) {
        return;
    }
    delete _root;
    _root = root;
    if (_root) {
        layout()->addWidget(_root);
        _root->show();
    }
}

void EngineView::runApp()
{
    auto entry = reinterpret_cast<AppEntry>(_library.resolve(_entrySymbol.constData()));
    if (!entry) {
        _loadError = QStringLiteral("Impossibile caricare la libreria dell'app: ") + _library.errorString();
        std::fprintf(stderr, "%s\n", qPrintable(_loadError));
        auto* label = new QLabel(_loadError);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        setRootWidget(label);
        Q_EMIT appFailed(_loadError);
        return;
    }
    entry(*this);
    Q_EMIT appStarted();
}

}  // namespace zembra
