#include "platform/webrtc/rtc_socket_server.h"

#include <rtc_base/async_socket.h>

#include <sys/socket.h>

namespace zembra {

namespace {

class DatagramSocket : public rtc::AsyncSocketAdapter {
public:
    using rtc::AsyncSocketAdapter::AsyncSocketAdapter;

    int SetOption(Option option, int value) override
    {
        if (option == OPT_RCVBUF) {
            return 0;
        }
        return rtc::AsyncSocketAdapter::SetOption(option, value);
    }
};

}  // namespace

rtc::Socket* RtcSocketServer::CreateSocket(int family, int type)
{
    rtc::Socket* socket = rtc::PhysicalSocketServer::CreateSocket(family, type);
    if (!socket || type != SOCK_DGRAM) {
        return socket;
    }
    return new DatagramSocket(socket);
}

}  // namespace zembra
