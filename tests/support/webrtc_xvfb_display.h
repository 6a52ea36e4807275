#pragma once

#include <QColor>
#include <QProcess>
#include <QRect>
#include <QString>
#include <memory>

namespace zembra::test {

// An Xvfb of the test's own (the server picks a free display number) that becomes DISPLAY.
class WebrtcXvfbDisplay {
public:
    // False (with `error()`) when Xvfb is missing or does not come up.
    bool start(QSize size);
    // Before start(), for a display that a program in another network namespace uses. That one
    // reaches it only by its socket file, which a server in yet another namespace that picks the
    // same number replaces (-displayfd takes no lock, and the abstract socket is per namespace):
    // such a display takes a number that Xvfb's lock file keeps its own, far above those.
    void reachableFromOtherNetworkNamespaces() { _locked = true; }
    ~WebrtcXvfbDisplay();

    QString error() const { return _error; }
    QString name() const { return _name; }
    // Paints a rectangle of the root window.
    void fill(QRect area, QColor color);

private:
    bool startOnce(const QString& program, QSize size);
    bool startLocked(const QString& program, QSize size, int number);

    std::unique_ptr<QProcess> _process;
    QString _name;
    QString _error;
    bool _locked = false;
};

}  // namespace zembra::test
