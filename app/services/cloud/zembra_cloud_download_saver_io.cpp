#include "app/services/cloud/zembra_cloud_download_saver_io.h"

#include "app/services/session/transfer/peer_file_transfer.h"
#include "platform/errors/errors.h"

#include <QDir>

namespace zembra {

namespace {

// A folder holding this many copies of one name is not a case worth more tries.
constexpr int maxNameVariant = 10'000;

}  // namespace

std::unique_ptr<QFile> createAvailableDestination(const QString& folder, const QString& name)
{
    const QDir directory(folder);
    for (int number = 0; number <= maxNameVariant; ++number) {
        auto file = std::make_unique<QFile>(directory.filePath(peerFileNameVariant(name, number)));
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            return file;
        }
        if (!file->exists()) {
            throw StateError(QStringLiteral("Impossibile salvare il file: ") + file->errorString());
        }
    }
    throw StateError(QStringLiteral("Impossibile creare un nome file univoco."));
}

}  // namespace zembra
