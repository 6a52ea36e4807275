#pragma once

#include <QPlainTextEdit>

namespace zembra {

// The chat's text field: one to two lines, at most 2000 characters as a person sees them;
// Enter submits, Shift+Enter starts a new line.
class ChatInputField : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int maxCharacters = 2000;

    explicit ChatInputField(QWidget* parent = nullptr);

    // Characters as a person sees them (grapheme clusters).
    static int visibleLength(const QString& text);

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void enforceLimit();

    QString _accepted;
};

}  // namespace zembra
