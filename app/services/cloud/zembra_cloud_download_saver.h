#pragma once

#include "platform/dialogs/file_dialogs.h"
#include "platform/http/streamed_http_client.h"

#include <QString>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Asks for a folder ("Scegli la cartella di destinazione") and writes the download there under
// the cleaned name, or under the first free "name (n).ext" when that name is taken; an existing
// file is never replaced. A cancelled choice drops the stream, which aborts the download, and is
// no error. A failed write or download deletes the partial file and throws.
QCoro::Task<void> saveZembraCloudDownload(QString fileName, ByteStream bytes, FileDialogs& dialogs);

}  // namespace zembra
