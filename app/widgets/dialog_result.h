#pragma once

#include <QDialog>
#include <QPointer>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Opens `dialog` window-modal with open() and completes with its result once it is closed;
// QDialog::Rejected when it is destroyed unanswered. Never a nested event loop.
QCoro::Task<int> dialogResult(QDialog* dialog);

}  // namespace zembra
