#pragma once

#include "platform/dialogs/file_dialogs.h"

#include <QPointer>
#include <QWidget>

namespace zembra {

// The file dialogs of the desktop, window-modal over `parent` and opened without a nested loop.
class QtFileDialogs : public FileDialogs {
public:
    explicit QtFileDialogs(QWidget* parent);

    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override;
    QCoro::Task<std::optional<PickedFile>> pickFile(QString title) override;

private:
    QPointer<QWidget> _parent;
};

}  // namespace zembra
