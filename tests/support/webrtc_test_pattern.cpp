/*
 * Feeds a video source with a four-colour picture on a timer and checks whether a received frame
 * still shows it. draw() and matches() share the same quadrant layout, so a change to one needs
 * the other. The frames need a running event loop, and a new accent shows from the next tick on.
 */
#include "tests/support/webrtc_test_pattern.h"

#include <QPainter>

namespace zembra::test {

WebrtcTestPattern::WebrtcTestPattern(QSize size, int framesPerSecond, QColor accent)
    : _size(size), _accent(accent), _source(RtcVideoSource::create()), _track(_source->createTrack())
{
    QObject::connect(&_timer, &QTimer::timeout, [this] {
        _source->pushFrame(draw(_size, _accent));
        ++_pushed;
    });
    // Whole milliseconds: 30 frames per second gives 33 ms. The rate has to be at least 1.
    _timer.start(1000 / framesPerSecond);
}

QImage WebrtcTestPattern::draw(QSize size, QColor accent)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    // The right and bottom parts take the remainder, so an odd width of 5 splits into 2 and 3 with
    // no column left unpainted.
    const int halfWidth = size.width() / 2;
    const int halfHeight = size.height() / 2;
    painter.fillRect(0, 0, halfWidth, halfHeight, Qt::red);
    painter.fillRect(halfWidth, 0, size.width() - halfWidth, halfHeight, Qt::green);
    painter.fillRect(0, halfHeight, halfWidth, size.height() - halfHeight, Qt::blue);
    painter.fillRect(halfWidth, halfHeight, size.width() - halfWidth, size.height() - halfHeight, accent);
    return image;
}

bool webrtcColorNear(QColor actual, QColor expected, int tolerance)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

bool WebrtcTestPattern::matches(const QImage& frame, QColor accent)
{
    if (frame.isNull()) {
        return false;
    }
    // For a width of 640 these are 160 and 480, far from the borders where coding blends colours.
    // The positions scale with the frame, so a resized one matches too.
    const int x1 = frame.width() / 4;
    const int x2 = frame.width() * 3 / 4;
    const int y1 = frame.height() / 4;
    const int y2 = frame.height() * 3 / 4;
    return webrtcColorNear(frame.pixelColor(x1, y1), Qt::red) && webrtcColorNear(frame.pixelColor(x2, y1), Qt::green) &&
           webrtcColorNear(frame.pixelColor(x1, y2), Qt::blue) && webrtcColorNear(frame.pixelColor(x2, y2), accent);
}

}  // namespace zembra::test
