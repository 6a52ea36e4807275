#include "app/services/cloud/backend_reply.h"

namespace zembra {

Json checkedBackendReply(const JsonReply& reply, BackendReplyUse use,
                         const std::function<QString(const JsonReply&)>& failureDetail)
{
    if (use == BackendReplyUse::none && reply.isSuccessStatus() && !reply.object) {
        return Json::object();
    }
    return checkedReplyObject(reply, failureDetail);
}

}  // namespace zembra
