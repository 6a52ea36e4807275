// The download saver: where a download lands and what a failure leaves behind.

#include "app/services/cloud/zembra_cloud_download_saver.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_file_dialogs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::ByteStream;
using zembra::saveZembraCloudDownload;
using zembra::test::runTask;
using zembra::test::ScriptedFileDialogs;

namespace {

// A coroutine that hands out the parts one at a time. The list is taken by value, so it lives in
// the coroutine frame after the caller's temporary is gone. The counter rises just before a part
// is yielded and so shows how far the consumer has read.
ByteStream blocks(QList<QByteArray> parts, int* pulled = nullptr, bool failAtEnd = false)
{
    for (const QByteArray& part : parts) {
        if (pulled) {
            ++*pulled;
        }
        QByteArray copy = part;
        co_yield copy;
    }
    // The error comes after the last part, so the consumer has already received data when the
    // download breaks.
    if (failAtEnd) {
        throw zembra::StateError(QStringLiteral("Download interrotto."));
    }
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // ASSERT_TRUE leaves only this helper, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker differs from all contents used here, so a missing file shows up as a readable
    // mismatch.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

}  // namespace

TEST(CloudDownloadSaver, WritesUnderTheCleanedFirstFreeName)
{
    struct Case {
        QString name;
        QStringList existing;
        QString written;
    };
    const std::vector<Case> cases{
        {QStringLiteral("report.pdf"), {QStringLiteral("report.pdf"), QStringLiteral("report (1).pdf")},
         QStringLiteral("report (2).pdf")},
        {QStringLiteral(".env"), {QStringLiteral(".env")}, QStringLiteral(".env (1)")},
        {QStringLiteral("a:b?.txt. . "), {}, QStringLiteral("a_b_.txt")},
        {QStringLiteral("<x>|\"*") + QChar(0x1f), {}, QStringLiteral("_x_____")},
        {QStringLiteral(" .. "), {}, QStringLiteral("file")},
        // A cloud name is one name, not a path: its separators are kept as "_".
        {QStringLiteral("a\\b.txt"), {}, QStringLiteral("a_b.txt")},
        {QStringLiteral("cartella/sotto/nota.txt"), {}, QStringLiteral("cartella_sotto_nota.txt")},
        {QStringLiteral("archivio.tar.gz"), {QStringLiteral("archivio.tar.gz")}, QStringLiteral("archivio.tar (1).gz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QTemporaryDir folder;
        for (const QString& existing : c.existing) {
            writeFile(folder.filePath(existing), "vecchio");
        }
        ScriptedFileDialogs dialogs;
        dialogs.folders.push_back(folder.path());
        runTask(saveZembraCloudDownload(c.name, blocks({"uno ", "due"}), dialogs));
        EXPECT_EQ(readFile(folder.filePath(c.written)), QByteArray("uno due"));
        for (const QString& existing : c.existing) {
            EXPECT_EQ(readFile(folder.filePath(existing)), QByteArray("vecchio"));
        }
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), c.existing.size() + 1);
        EXPECT_EQ(dialogs.titles, QStringList{QStringLiteral("Scegli la cartella di destinazione")});
    }
}

TEST(CloudDownloadSaver, CancelledFolderDropsTheStreamUnread)
{
    int pulled = 0;
    // No folder is queued, so the dialog returns none, as if the user had cancelled. The call must
    // end without an error and without asking the stream for a part.
    ScriptedFileDialogs dialogs;
    runTask(saveZembraCloudDownload(QStringLiteral("a.txt"), blocks({"a", "b"}, &pulled), dialogs));
    EXPECT_EQ(pulled, 0);
}

TEST(CloudDownloadSaver, FailedDownloadOrFolderLeavesNoPartialFile)
{
    QTemporaryDir folder;
    ScriptedFileDialogs dialogs;
    dialogs.folders.push_back(folder.path());
    // The stream's own StateError must reach the caller, and the part already delivered must not
    // stay behind as "a.txt".
    EXPECT_THROW(runTask(saveZembraCloudDownload(QStringLiteral("a.txt"), blocks({"parte"}, nullptr, true), dialogs)),
                 zembra::StateError);
    EXPECT_TRUE(QDir(folder.path()).isEmpty());

    // A chosen folder that doesn't exist is reported as an error, not created.
    dialogs.folders.push_back(folder.filePath(QStringLiteral("non-esiste")));
    EXPECT_THROW(runTask(saveZembraCloudDownload(QStringLiteral("a.txt"), blocks({"x"}), dialogs)), zembra::StateError);
}
