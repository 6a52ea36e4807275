#pragma once

#include <QDialog>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Opens the dialog without a nested loop and resumes with its result once it closed; rejected
// when it is destroyed first (its parent went away).
QCoro::Task<int> dialogResult(QDialog* dialog);

}  // namespace zembra
