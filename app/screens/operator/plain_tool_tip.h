#pragma once

#include <QString>

namespace zembra {

// A tool tip takes any text that looks like markup as rich text; this one shows outside text (names,
// codecs) as it is.
QString plainToolTip(const QString& text);

}  // namespace zembra
