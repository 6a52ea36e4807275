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
    ~WebrtcXvfbDisplay();

    QString error() const { return _error; }
    QString name() const { return _name; }
    // Paints a rectangle of the root window.
    void fill(QRect area, QColor color);

private:
    bool startOnce(const QString& program, QSize size);

    std::unique_ptr<QProcess> _process;
    QString _name;
    QString _error;
};

}  // namespace zembra::test
