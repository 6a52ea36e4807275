#pragma once

#include <QTimer>
#include <QWidget>

namespace zembra {

// An arc turning while something is on its way, in the palette's highlight colour.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(int size, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer _timer;
    int _angle = 0;
};

}  // namespace zembra
