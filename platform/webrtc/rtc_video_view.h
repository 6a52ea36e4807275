#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

namespace zembra {

// Paints the latest picture of a renderer scaled to fit inside the widget ("contain"), centred on black.
class RtcVideoView : public QWidget {
public:
    explicit RtcVideoView(QWidget* parent = nullptr);

    // The picture to show; a null image shows black.
    void setFrame(const QImage& frame);
    QImage frame() const { return _frame; }
    // Where the picture lies in widget coordinates (empty without one).
    QRect pictureRect() const;

    static QRect containRect(QSize picture, QRect area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage _frame;
};

}  // namespace zembra
