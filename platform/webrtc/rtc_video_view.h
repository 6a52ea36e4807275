#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>
#include <functional>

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

    // Told the widget's size in device pixels now and whenever it changes, so that pictures can be
    // scaled to it before they reach the UI thread (RtcVideoRenderer::setFitSize).
    void setOnResize(std::function<void(QSize)> onResize);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QSize pixelSize() const;

    QImage _frame;
    std::function<void(QSize)> _onResize;
};

}  // namespace zembra
