#pragma once

#include <QUrl>

namespace zembra {

// Opens a link with the desktop's handler for its scheme.
class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    // False when the desktop refused the link.
    virtual bool open(const QUrl& link) = 0;
};

}  // namespace zembra
