#pragma once

#include "runner/desktop/link_opener.h"

namespace zembra {

// Hands links to the desktop's URL handler.
class QtLinkOpener : public LinkOpener {
public:
    bool open(const QUrl& link) override;
};

}  // namespace zembra
