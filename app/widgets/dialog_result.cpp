/*
 * Bridges a dialog's signals to a coroutine: finished delivers the result, destroyed stands in
 * with Rejected, and both are connected before the dialog opens.
 */
#include "app/widgets/dialog_result.h"

#include "platform/async/completer.h"

namespace zembra {

QCoro::Task<int> dialogResult(QDialog* dialog)
{
    Completer<int> closed;
    QObject::connect(dialog, &QDialog::finished, dialog, [closed](int result) mutable { closed.complete(result); });
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(QDialog::Rejected); });
    dialog->open();
    co_return co_await closed;
}

}  // namespace zembra
