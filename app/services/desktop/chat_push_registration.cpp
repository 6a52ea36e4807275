/*
 * Generation changes do nothing here; disposal raises the attempt number and clears the registered
 * flag.
 */
#include "app/services/desktop/chat_push_registration.h"

namespace zembra {

QCoro::Task<void> ChatPushRegistration::onChatGenerationChanged(const QString&)
{
    co_return;
}

QCoro::Task<void> ChatPushRegistration::dispose()
{
    ++_attempt;
    _registered = false;
    co_return;
}

}  // namespace zembra
