#pragma once

#include "backend/backend_state.h"

namespace zembra::backend {

// The device chat store: one conversation per device, identified by a generation that the
// receiver starts, with messages numbered from 1 within it. A generation other than the open
// one answers HTTP 410 ("chat_replaced" when a newer one is open, "chat_closed" otherwise).
// Each tenant's conversations hold a bounded number of text bytes in all.
class DeviceChats {
public:
    explicit DeviceChats(BackendState& state);

    // One request of the chat endpoints; `senderRole` is "device" for the receiver's side and
    // "operator" for the technicians'. Answers the reply object without "success".
    Json handle(DeviceRecord& device, const Json& body, const QString& senderRole);

private:
    Json start(DeviceRecord& device);
    // "list": the newest page of messages below "beforeSequence" (all when not given), in
    // increasing order, the conversation's "total" and, when older ones exist, "nextBeforeSequence".
    Json page(DeviceRecord& device, const Json& body);
    void requireOpen(const DeviceRecord& device, const QString& generation) const;

    BackendState& _state;
};

}  // namespace zembra::backend
