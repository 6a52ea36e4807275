/*
 * Produces file content from a formula and computes digests to compare a transferred copy with it.
 * The generator and the expected digest both draw on patternBytes(), so they agree whatever block
 * size each uses.
 */
#include "tests/support/generated_file.h"

#include "platform/async/async.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>

namespace zembra::test {

namespace {

// Hashing in steps of 1 MiB keeps memory use small for any file size.
constexpr qint64 digestStep = 1 << 20;

}  // namespace

QByteArray patternBytes(qint64 offset, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) {
        const quint64 position = static_cast<quint64>(offset + i);
        // Only the absolute position matters, not where a block starts. The shifted term changes
        // every 2048 bytes and breaks the repetition: position 0 gives 0, position 2048 gives 1.
        bytes[i] = static_cast<char>((position * 131) ^ (position >> 11));
    }
    return bytes;
}

// The block size must be positive, or the offset would never reach the end. The last block may be
// shorter: size 10 in blocks of 4 yields 4, 4 and 2 bytes.
QCoro::AsyncGenerator<QByteArray> generatedFile(qint64 size, qint64 blockSize, std::chrono::milliseconds pause)
{
    for (qint64 offset = 0; offset < size; offset += blockSize) {
        if (pause > std::chrono::milliseconds(0)) {
            co_await delay(pause);
        }
        co_yield patternBytes(offset, std::min(blockSize, size - offset));
    }
}

QByteArray patternDigest(qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 offset = 0; offset < size; offset += digestStep) {
        hash.addData(patternBytes(offset, std::min(digestStep, size - offset)));
    }
    return hash.result();
}

QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

}  // namespace zembra::test
