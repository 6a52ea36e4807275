#pragma once

#include <QString>
#include <QTextDocument>

namespace zembra::test {

// The text a person reads in a tool tip: Qt renders one that looks like markup as rich text.
inline QString shownToolTip(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip)) {
        return toolTip;
    }
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

}  // namespace zembra::test
