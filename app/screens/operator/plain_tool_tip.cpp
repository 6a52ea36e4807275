#include "app/screens/operator/plain_tool_tip.h"

#include <QTextDocument>

namespace zembra {

QString plainToolTip(const QString& text)
{
    // Escaped, with spaces that do not break: one line, as a plain tool tip shows it.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

}  // namespace zembra
