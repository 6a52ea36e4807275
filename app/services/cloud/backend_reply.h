#pragma once

#include "platform/http/json_http_client.h"

#include <functional>

namespace zembra {

// Whether a backend call reads a result from its reply.
enum class BackendReplyUse { result, none };

// The reply rules of the backend clients (`checkedReplyObject`). A call that reads no result takes
// any 2xx body that is not a JSON object as an empty result: a backend may answer such a call with
// 204 and no body. An object is checked either way, so a "success" false still fails.
Json checkedBackendReply(const JsonReply& reply, BackendReplyUse use,
                         const std::function<QString(const JsonReply&)>& failureDetail);

}  // namespace zembra
