#pragma once

#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_types.h"

#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Screens of the X display (DISPLAY), or of the Wayland desktop's screen-cast stream once one was
// handed over (RtcScreenCastSource), as video tracks.
class RtcDisplayCapture {
public:
    // Throws PlatformError when no display can be opened.
    static QList<RtcScreenSource> screens();
    // A stream with one video track of the chosen screen (cropped when asked). Throws PlatformError
    // when the display or the screen is missing.
    static QCoro::Task<std::shared_ptr<RtcMediaStream>> capture(RtcDisplayCaptureOptions options);
};

}  // namespace zembra
