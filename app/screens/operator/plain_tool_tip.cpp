#include "app/screens/operator/plain_tool_tip.h"

#include <QTextDocument>

namespace zembra {

QString plainToolTip(const QString& text)
{
    // Escaped, on one line with its spaces kept, as a plain tool tip shows it.
    return Qt::mightBeRichText(text)
               ? QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>")
               : text;
}

}  // namespace zembra
