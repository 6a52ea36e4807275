#pragma once

#include "platform/webrtc/rtc_media.h"

#include <QColor>
#include <QImage>
#include <QTimer>
#include <memory>

namespace zembra::test {

// Four coloured quadrants (red, green, blue, `accent`) pushed at a steady rate into a video source.
class WebrtcTestPattern {
public:
    WebrtcTestPattern(QSize size, int framesPerSecond, QColor accent = Qt::white);

    static QImage draw(QSize size, QColor accent);
    // True when `frame` shows the pattern (within lossy-coding tolerance), sampled at quadrant centres.
    static bool matches(const QImage& frame, QColor accent = Qt::white);

    void setAccent(QColor accent) { _accent = accent; }
    std::shared_ptr<RtcVideoSource> source() const { return _source; }
    std::shared_ptr<RtcMediaStreamTrack> track() const { return _track; }
    int framesPushed() const { return _pushed; }

private:
    QSize _size;
    QColor _accent;
    std::shared_ptr<RtcVideoSource> _source;
    std::shared_ptr<RtcMediaStreamTrack> _track;
    QTimer _timer;
    int _pushed = 0;
};

bool webrtcColorNear(QColor actual, QColor expected, int tolerance = 40);

}  // namespace zembra::test
