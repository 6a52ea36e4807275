#include "app/widgets/dialog_result.h"

#include "platform/async/completer.h"

namespace zembra {

QCoro::Task<int> dialogResult(QDialog* dialog)
{
    Completer<int> done;
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int result) mutable { done.complete(result); });
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.complete(QDialog::Rejected); });
    dialog->open();
    co_return co_await done;
}

}  // namespace zembra
