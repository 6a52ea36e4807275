#pragma once

#include <QString>
#include <QWidget>

namespace zembra {

class MasterConsole;

// The technician's app shell: the dark accent theme around the one page, the master console with
// its sign-in.
class ZembraConsoleApp : public QWidget {
    Q_OBJECT

public:
    static const QString windowTitle;

    explicit ZembraConsoleApp(QWidget* parent = nullptr);

    MasterConsole* home() const { return _home; }

private:
    void rebuild(const QColor& accent);

    MasterConsole* _home = nullptr;
};

}  // namespace zembra
