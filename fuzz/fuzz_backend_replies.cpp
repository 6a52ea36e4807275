// Replies of the backend's functions, from the body to the records the clients act on.
#include "app/services/cloud/device_heartbeat.h"
#include "app/services/cloud/master_receive_heartbeat.h"
#include "app/services/cloud/zembra_cloud_api.h"
#include "fuzz/fuzz_support.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

using namespace zembra;

// Parses the input once as a JSON object and hands the same object to four readers. A FormatError
// is an accepted outcome, whether from the parse, which ends the run, or from a reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Json reply;
    try {
        reply = json::parseObject(fuzzBytes(data, size));
    } catch (const FormatError&) {
        return 0;
    }
    // Catches per reader, so one refusal does not keep the next from running; other exception
    // types pass through.
    const auto attempt = [](const auto& read) {
        try {
            read();
        } catch (const FormatError&) {
        }
    };
    attempt([&] { (void)PullSignalsResponse::fromJson(reply); });
    attempt([&] { (void)HostHeartbeatResponse::fromHostHeartbeatJson(reply); });
    attempt([&] { (void)DeviceHeartbeat::fromJson(reply, QStringLiteral("d"), QStringLiteral("n")); });
    attempt([&] { (void)MasterReceiveHeartbeat::fromJson(reply); });
    return 0;
}
