#include "platform/dialogs/file_dialogs.h"

#include "platform/errors/errors.h"

#include <QFile>
#include <QFileInfo>

namespace zembra {

namespace {

// Large enough for few iterations, small enough that no file is held in memory.
constexpr qint64 readBlockBytes = 256 * 1024;

// A coroutine of its own with the path by value: the generator runs after the caller's copy may be gone.
ByteStream readFile(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Impossibile leggere il file: ") + file.errorString());
    }
    while (true) {
        QByteArray block = file.read(readBlockBytes);
        if (block.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                throw StateError(QStringLiteral("Impossibile leggere il file: ") + file.errorString());
            }
            break;
        }
        co_yield block;
    }
}

}  // namespace

std::optional<qint64> PickedFile::size() const
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        return std::nullopt;
    }
    return info.size();
}

ByteStream PickedFile::bytes() const
{
    return readFile(path);
}

}  // namespace zembra
