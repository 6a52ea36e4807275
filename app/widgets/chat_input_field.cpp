#include "app/widgets/chat_input_field.h"

#include <QKeyEvent>
#include <QTextBoundaryFinder>

namespace zembra {

ChatInputField::ChatInputField(QWidget* parent) : QPlainTextEdit(parent)
{
    setPlaceholderText(QStringLiteral("Scrivi un messaggio"));
    setTabChangesFocus(true);
    const int line = fontMetrics().lineSpacing();
    const int frame = 2 * (frameWidth() + int(document()->documentMargin()));
    setMinimumHeight(line + frame);
    setMaximumHeight(2 * line + frame);
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInputField::enforceLimit);
}

int ChatInputField::visibleLength(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

void ChatInputField::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !event->modifiers().testFlag(Qt::ShiftModifier)) {
        Q_EMIT submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Input past the limit is refused as a whole, whether typed or pasted.
void ChatInputField::enforceLimit()
{
    const QString current = toPlainText();
    if (visibleLength(current) <= maxCharacters) {
        _accepted = current;
        return;
    }
    const int cursor = std::min<int>(textCursor().position(), _accepted.size());
    const QSignalBlocker blocker(this);
    setPlainText(_accepted);
    QTextCursor restored = textCursor();
    restored.setPosition(cursor);
    setTextCursor(restored);
}

}  // namespace zembra
