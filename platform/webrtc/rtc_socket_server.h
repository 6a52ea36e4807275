#pragma once

#include <rtc_base/physical_socket_server.h>

namespace zembra {

// The network thread's sockets, which keep the system's receive buffer for UDP. The stack's video
// channel asks for 256 KiB (512 KiB in the kernel's accounting) on the bundled socket, which also
// carries the data channel: with the larger queue SCTP's window grows further before its first
// loss, so each loss makes the sender resend and walk far more data, and a file arrives at well
// under half the rate the system's ≈ 200 KiB give.
class RtcSocketServer : public rtc::PhysicalSocketServer {
public:
    rtc::Socket* CreateSocket(int family, int type) override;
};

}  // namespace zembra
