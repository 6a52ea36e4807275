#pragma once

#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_screen_cast_source.h"
#include "platform/webrtc/rtc_types.h"

#include <QObject>
#include <chrono>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// What a capture thread has told the Qt thread so far.
class RtcPipeWireCaptureReport : public QObject {
    Q_OBJECT
public:
    bool streaming = false;
    // Why the stream failed or ended; empty while it runs.
    QString failure;

    void streamStarted();
    void streamFailed(const QString& reason);

Q_SIGNALS:
    void changed();
};

// Reads a screen-cast stream through PipeWire on a thread of its own (the PipeWire thread loop)
// and feeds its pictures to `source` as they arrive, cut to `region` (stream pixels), with the
// pointer from the stream's cursor metadata drawn in when asked. A still screen's last picture is
// sent again now and then, since the compositor sends pictures only on change.
class RtcPipeWireCapture : public RtcCaptureRunner {
public:
    // Connects on a duplicate of `stream.pipeWireFd`; failures come through `started()`.
    RtcPipeWireCapture(rtc::scoped_refptr<RtcPushVideoSource> source, const RtcScreenCastStream& stream, QRect region,
                       double frameRate, bool cursor);
    ~RtcPipeWireCapture() override;

    // Returns once the stream has agreed on a format; throws PlatformError when it failed or did
    // not within `limit`.
    QCoro::Task<void> started(std::chrono::milliseconds limit);
    bool ended() const;
    void stop() override;

    // Ends every running capture, as if each stream had failed with `reason`. Qt thread.
    static void endAll(const QString& reason);
    // Makes `capture` one of those `endAll` ends.
    static void track(const std::shared_ptr<RtcPipeWireCapture>& capture);

private:
    struct Thread;

    rtc::scoped_refptr<RtcPushVideoSource> _source;
    std::unique_ptr<RtcPipeWireCaptureReport> _report;
    std::unique_ptr<Thread> _thread;
};

// True once a screen-cast stream was handed over: the display capture no longer reads X.
bool rtcScreenCastSelected();
// The stream's one screen; empty after the stream was cleared.
QList<RtcScreenSource> rtcScreenCastScreens();
// A stream with one video track of the screen-cast stream. Throws PlatformError when there is no
// stream, the screen or area is missing, or the stream fails to start.
QCoro::Task<std::shared_ptr<RtcMediaStream>> rtcScreenCastCapture(RtcDisplayCaptureOptions options);

}  // namespace zembra
