#include "runner/desktop/x11/qt_link_opener.h"

#include <QDesktopServices>

namespace zembra {

bool QtLinkOpener::open(const QUrl& link)
{
    return QDesktopServices::openUrl(link);
}

}  // namespace zembra
