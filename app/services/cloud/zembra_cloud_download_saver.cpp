#include "app/services/cloud/zembra_cloud_download_saver.h"

#include "app/services/cloud/zembra_cloud_download_saver_io.h"
#include "app/services/session/transfer/peer_file_transfer.h"
#include "platform/errors/errors.h"

namespace zembra {

QCoro::Task<void> saveZembraCloudDownload(QString fileName, ByteStream bytes, FileDialogs& dialogs)
{
    ByteStream stream = std::move(bytes);
    const std::optional<QString> folder = co_await dialogs.chooseFolder(QStringLiteral("Scegli la cartella di destinazione"));
    if (!folder) {
        // Leaving drops the stream, which aborts the download instead of receiving it for nothing.
        co_return;
    }
    // The person picked this file: its whole name is kept, and a leading dot stays.
    std::unique_ptr<QFile> file = createAvailableDestination(*folder, cleanWholeFileName(fileName));
    std::exception_ptr failure;
    try {
        for (auto block = co_await stream.begin(); block != stream.end(); co_await ++block) {
            const QByteArray data = *block;
            if (file->write(data) != data.size()) {
                throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file->errorString());
            }
        }
        if (!file->flush()) {
            throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file->errorString());
        }
        file->close();
        if (file->error() != QFileDevice::NoError) {
            throw StateError(QStringLiteral("Scrittura del file non riuscita: ") + file->errorString());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A partial file must not look like the download.
        file->close();
        file->remove();
        std::rethrow_exception(failure);
    }
}

}  // namespace zembra
