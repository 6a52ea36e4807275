#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <qcoro6/qcoro/qcoroasyncgenerator.h>

namespace zembra::test {

// Reproducible file content, made on demand, so large files need not be stored to be checked.
QByteArray patternBytes(qint64 offset, qint64 length);

// The first `size` pattern bytes in blocks of `blockSize`, optionally pausing before each block.
QCoro::AsyncGenerator<QByteArray> generatedFile(qint64 size, qint64 blockSize,
                                                std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// SHA-256 of the first `size` pattern bytes.
QByteArray patternDigest(qint64 size);

// SHA-256 of a stored file; empty when it cannot be read.
QByteArray fileDigest(const QString& path);

}  // namespace zembra::test
