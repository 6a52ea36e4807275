#pragma once

#include <QRect>

#include <cstdint>
#include <optional>

namespace zembra {

// A desktop portal's screen-cast stream: the PipeWire remote it was opened on and the node of the
// shared monitor, with the monitor's place in desktop coordinates.
struct RtcScreenCastStream {
    int pipeWireFd = -1;
    std::uint32_t nodeId = 0;
    QRect geometry;
};

// Where the display capture reads the screen. Without a stream it reads the X display; once the
// Wayland desktop hands over its portal's stream, `RtcDisplayCapture::screens()` lists that one
// screen and `capture()` reads it through PipeWire. Qt thread only.
class RtcScreenCastSource {
public:
    // Takes ownership of `stream.pipeWireFd` (closed when replaced or cleared).
    static void use(RtcScreenCastStream stream);
    // The portal session closed: captures running on it end, new ones fail as a missing screen.
    static void clear();
    static std::optional<RtcScreenCastStream> current();
};

}  // namespace zembra
