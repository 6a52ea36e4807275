#pragma once

#include "platform/http/streamed_http_client.h"

#include <QString>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// A file the user picked, read only when asked.
struct PickedFile {
    QString name{};
    QString path{};

    // None when the file is gone or its size cannot be read.
    std::optional<qint64> size() const;
    // The file's bytes from its start; throws StateError when it cannot be opened or read.
    ByteStream bytes() const;
};

// The native file dialogs, behind an interface so that callers without widgets (and tests) can
// be given another answerer. Each call opens one dialog and resumes when the user closed it.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // The chosen folder; none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title) = 0;
    // The chosen file; none when the user cancelled.
    virtual QCoro::Task<std::optional<PickedFile>> pickFile(QString title) = 0;
};

}  // namespace zembra
