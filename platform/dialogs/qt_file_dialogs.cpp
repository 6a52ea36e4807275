/*
 * Shows Qt's file dialogs without blocking and hands the choice to the waiting coroutine. Both
 * public methods configure a dialog and pass it to one helper, which ties the dialog's signals to
 * a completer.
 */
#include "platform/dialogs/qt_file_dialogs.h"

#include "platform/async/completer.h"

#include <QFileDialog>
#include <QFileInfo>

namespace zembra {

namespace {

// Opens `dialog` and resumes with its one selected path once it closed; none when it was
// cancelled or destroyed with its parent.
QCoro::Task<std::optional<QString>> selectedPath(QFileDialog* dialog)
{
    Completer<std::optional<QString>> chosen;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The selection is read here, while the dialog still exists; closing it leads to its deletion.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) mutable {
        const QStringList files = dialog->selectedFiles();
        chosen.complete(result == QDialog::Accepted && !files.isEmpty() ? std::optional<QString>(files.front())
                                                                         : std::nullopt);
    });
    // Deletion after a normal close fires this as well, but the completer keeps its first result.
    // It matters when the parent is destroyed with the dialog open: the waiter would otherwise
    // never resume.
    QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(std::nullopt); });
    dialog->open();
    co_return co_await chosen;
}

}  // namespace

QtFileDialogs::QtFileDialogs(QWidget* parent) : _parent(parent) {}

QCoro::Task<std::optional<QString>> QtFileDialogs::chooseFolder(QString title)
{
    // _parent is null once that widget is destroyed, and the dialog then opens without a parent.
    auto* dialog = new QFileDialog(_parent, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    co_return co_await selectedPath(dialog);
}

QCoro::Task<std::optional<PickedFile>> QtFileDialogs::pickFile(QString title)
{
    auto* dialog = new QFileDialog(_parent, title);
    dialog->setFileMode(QFileDialog::ExistingFile);
    const std::optional<QString> path = co_await selectedPath(dialog);
    if (!path) {
        co_return std::nullopt;
    }
    co_return PickedFile{.name = QFileInfo(*path).fileName(), .path = *path};
}

}  // namespace zembra
