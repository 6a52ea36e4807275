#pragma once

#include "app/widgets/chat_message_bubble.h"

#include <QDialog>
#include <QPointer>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zembra {

class ChatInputField;

// The page both chat dialogs share: a title row with the forum icon, the message list (or the
// empty note), an error line, the input row with the send button, and "Chiudi".
class ChatDialogFrame : public QDialog {
    Q_OBJECT

public:
    // Session chat: oldest first, each new one scrolled to with an animation. Device chat: the
    // channel's list, anchored at the bottom.
    enum class Order { appendAnimated, anchoredAtBottom };

    // Within this many pixels of the end the list counts as read to the bottom and follows new messages.
    static constexpr int bottomSlack = 4;

    ChatDialogFrame(const QString& title, Order order, QWidget* parent);

    void appendMessage(const ChatMessageBubble::Options& message);
    // Shows exactly `messages`: the bubbles already shown in front stay, only the rest is rebuilt.
    // The list follows to the end when it was there (or empty); otherwise it stays where it was read.
    void setMessages(const std::vector<ChatMessageBubble::Options>& messages);
    void setErrorText(const std::optional<QString>& text);
    void setSending(bool sending);

    QString inputText() const;
    void clearInput();

    ChatInputField* input() const { return _input; }
    QToolButton* sendButton() const { return _send; }
    QLabel* errorLabel() const { return _error; }
    QList<ChatMessageBubble*> bubbles() const;
    bool showsEmptyNote() const;
    QScrollArea* scrollArea() const { return _scroll; }

Q_SIGNALS:
    void sendRequested();

private:
    void showList(bool hasMessages);
    void scrollToEnd(bool animated);

    Order _order;
    // What each bubble in the list shows, in order.
    std::vector<ChatMessageBubble::Options> _shown;
    QStackedWidget* _listOrEmpty = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _listBody = nullptr;
    QVBoxLayout* _listLayout = nullptr;
    QLabel* _error = nullptr;
    ChatInputField* _input = nullptr;
    QToolButton* _send = nullptr;
    QWidget* _spinner = nullptr;
};

// Shows `dialog` modally without a nested event loop and completes when it closes or goes away.
QCoro::Task<void> showUntilClosed(QPointer<QDialog> dialog);

}  // namespace zembra
