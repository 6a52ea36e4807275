/*
 * Keeps the process's single screen-cast stream in one shared state that the static methods and
 * `rtcScreenCastSelected` read and change without a lock. `use` closes the old descriptor before
 * storing the new stream, while `clear` drops the stream and then ends the running captures.
 */
#include "platform/webrtc/rtc_screen_cast_source.h"

#include "platform/webrtc/rtc_pipewire_capture.h"

#include <unistd.h>

namespace zembra {

namespace {

struct ScreenCastState {
    std::optional<RtcScreenCastStream> stream;
    // Stays true after `clear`, so a closed session leaves no screen instead of a return to X.
    bool selected = false;
};

ScreenCastState& state()
{
    static ScreenCastState instance;
    return instance;
}

void closeStream()
{
    if (state().stream && state().stream->pipeWireFd >= 0) {
        ::close(state().stream->pipeWireFd);
    }
    state().stream.reset();
}

}  // namespace

void RtcScreenCastSource::use(RtcScreenCastStream stream)
{
    // Captures read their own duplicate of the fd, so those of an earlier stream keep running.
    closeStream();
    state().stream = stream;
    state().selected = true;
}

void RtcScreenCastSource::clear()
{
    closeStream();
    RtcPipeWireCapture::endAll(QStringLiteral("the screen-cast session closed"));
}

std::optional<RtcScreenCastStream> RtcScreenCastSource::current()
{
    return state().stream;
}

bool rtcScreenCastSelected()
{
    return state().selected;
}

}  // namespace zembra
