#pragma once

#include <QWidget>

namespace zembra {

class HostScreen;

// The app shell: the dark accent theme around the one page, the receiver screen.
class ZembraApp : public QWidget {
    Q_OBJECT

public:
    struct Options {
        bool logonMode = false;
    };

    static const QString title;

    explicit ZembraApp(Options options, QWidget* parent = nullptr);

    HostScreen* home() const { return _home; }

private:
    void rebuild(const QColor& accent);

    HostScreen* _home = nullptr;
};

}  // namespace zembra
