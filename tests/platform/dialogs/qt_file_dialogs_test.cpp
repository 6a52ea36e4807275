// The desktop's file dialogs, answered as a person would, without a nested event loop.

#include "platform/dialogs/qt_file_dialogs.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::PickedFile;
using zembra::QtFileDialogs;
using zembra::test::waitUntil;

namespace {

// The dialog is looked up among the parent's children, so it must be created with that parent.
// Returns null if none was found before the wait ran out.
QFileDialog* shownDialog(QWidget* parent)
{
    QFileDialog* found = nullptr;
    waitUntil([&] {
        found = parent->findChild<QFileDialog*>();
        return found && found->isVisible();
    });
    return found;
}

// Runs `task` while `answer` closes the dialog it opens, and returns the task's result.
template <typename T>
T answered(QWidget& parent, QCoro::Task<T> task, const std::function<void(QFileDialog*)>& answer)
{
    // T may itself be an optional, as for a cancelled dialog. The outer optional tells "ended with
    // no choice" apart from "not ended yet".
    std::optional<T> result;
    // The task is moved into the coroutine's frame, while the result is written through a
    // reference to the local above. The task must therefore end before this function returns,
    // which is what the last wait checks.
    auto runner = [](QCoro::Task<T> inner, std::optional<T>& out) -> QCoro::Task<void> { out = co_await std::move(inner); };
    auto running = runner(std::move(task), result);
    QFileDialog* dialog = shownDialog(&parent);
    EXPECT_TRUE(dialog);
    // Without a dialog there is nothing to close; the wait below then runs out and T{} is
    // returned.
    if (dialog) {
        answer(dialog);
    }
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return result.value_or(T{});
}

}  // namespace

TEST(QtFileDialogs, ChooseAFolderOrCancel)
{
    QWidget parent;
    parent.show();
    QtFileDialogs dialogs(&parent);
    QTemporaryDir folder;

    QString title;
    const std::optional<QString> chosen =
        answered(parent, dialogs.chooseFolder(QStringLiteral("Scegli la cartella di destinazione")), [&](QFileDialog* d) {
            title = d->windowTitle();
            EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
            d->setDirectory(folder.path());
            d->selectFile(folder.path());
            // QFileDialog redeclares accept() as protected, so it is called through QDialog, where
            // it is public. The call is virtual and still runs the file dialog's own version.
            static_cast<QDialog*>(d)->accept();
        });
    EXPECT_EQ(title, QStringLiteral("Scegli la cartella di destinazione"));
    EXPECT_EQ(chosen, folder.path());

    // Rejecting the dialog ends the task normally with no value, not with an exception.
    const std::optional<QString> cancelled =
        answered(parent, dialogs.chooseFolder(QStringLiteral("Cartella")), [](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(cancelled, std::nullopt);
}

TEST(QtFileDialogs, PickAFileWithItsNameSizeAndBytes)
{
    QWidget parent;
    parent.show();
    QtFileDialogs dialogs(&parent);
    QTemporaryDir folder;
    // The space and the accented letter check that the name comes through unchanged.
    QFile file(folder.filePath(QStringLiteral("relazione è.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("contenuto");
    // Closing flushes the nine bytes to disk, so the size and content read later are complete.
    file.close();

    const std::optional<PickedFile> picked =
        answered(parent, dialogs.pickFile(QStringLiteral("Seleziona un file")), [&](QFileDialog* d) {
            d->setDirectory(folder.path());
            d->selectFile(file.fileName());
            static_cast<QDialog*>(d)->accept();
        });
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, QStringLiteral("relazione è.txt"));
    EXPECT_EQ(picked->size(), 9);
    QByteArray content;
    // Takes the file by value, so that it lives in the coroutine's frame for as long as the stream
    // is read. Both begin() and the increment are awaited, since either may have to wait for a
    // block.
    auto read = [](PickedFile from, QByteArray& out) -> QCoro::Task<void> {
        zembra::ByteStream stream = from.bytes();
        for (auto block = co_await stream.begin(); block != stream.end(); co_await ++block) {
            out += *block;
        }
    };
    zembra::test::runTask(read(*picked, content));
    EXPECT_EQ(content, QByteArray("contenuto"));

    // Nothing exists at this path: the size is then absent, not 0, which would look like an empty
    // file.
    const PickedFile gone{.name = QStringLiteral("x"), .path = folder.filePath(QStringLiteral("manca"))};
    EXPECT_EQ(gone.size(), std::nullopt);
}
