#include "app/widgets/session_chat_button.h"

#include "app/widgets/chat_badge.h"
#include "app/widgets/chat_dialog_frame.h"
#include "app/widgets/chat_icons.h"
#include "platform/errors/errors.h"

#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

SessionChatDialog::SessionChatDialog(CloudSignalingChannel& channel, const QString& title, QWidget* parent)
    : QObject(parent), _channel(channel)
{
    _frame = new ChatDialogFrame(title, ChatDialogFrame::Order::appendAnimated, parent);
    _frame->setAttribute(Qt::WA_DeleteOnClose);
    // The frame now owns this object, so closing the frame deletes both, and the destructor then
    // marks any send in flight as orphaned.
    setParent(_frame);
    connect(_frame, &ChatDialogFrame::sendRequested, this, [this] { _sendMessage(); });
    // Subscribing before reading the history leaves no gap between the two; a message that arrives
    // both ways is dropped by its id.
    _subscription = _channel.onChatMessage([this](const SessionChatMessage& message) { _appendMessage(message); });
    for (const SessionChatMessage& message : _channel.chatMessages()) {
        _appendMessage(message);
    }
}

SessionChatDialog::~SessionChatDialog()
{
    *_alive = false;
}

void SessionChatDialog::_appendMessage(const SessionChatMessage& message)
{
    if (!_frame) {
        return;
    }
    // Messages without an id cannot be told apart: each is its own.
    if (!message.id.isEmpty()) {
        for (const SessionChatMessage& known : _messages) {
            if (known.id == message.id) {
                return;
            }
        }
    }
    _messages.push_back(message);
    _frame->appendMessage(
        {.text = message.text, .isMine = message.senderRole == _channel.role(), .time = message.createdAt});
}

QCoro::Task<void> SessionChatDialog::_sendMessage()
{
    const QString text = _frame->inputText().trimmed();
    if (text.isEmpty() || _sending) {
        co_return;
    }
    // This copy lives in the coroutine, so it can still be read after the dialog is deleted during
    // the await; members may be touched only while it holds true.
    const std::shared_ptr<bool> alive = _alive;
    _sending = true;
    _frame->setErrorText(std::nullopt);
    _frame->setSending(true);
    std::optional<QString> failure;
    try {
        co_await _channel.sendChatMessage(text);
        if (*alive) {
            _frame->clearInput();
        }
    } catch (const std::exception& error) {
        failure = QStringLiteral("Invio non riuscito: ") + errorText(error);
    }
    if (!*alive) {
        co_return;
    }
    if (failure) {
        _frame->setErrorText(failure);
    }
    _sending = false;
    _frame->setSending(false);
}

QCoro::Task<void> showSessionChatDialog(QWidget* context, CloudSignalingChannel& channel, QString title,
                                        std::function<void(QDialog* dialog)> opened)
{
    auto* dialog = new SessionChatDialog(channel, title, context);
    QPointer<QDialog> frame = dialog->frame();
    if (opened) {
        opened(frame);
    }
    co_await showUntilClosed(std::move(frame));
}

SessionChatButton::SessionChatButton(Options options, QWidget* parent)
    : QWidget(parent), _channel(options.channel), _dialogTitle(std::move(options.dialogTitle))
{
    _button = createChatButton(this, options.compact, options.label, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_button);
    _badge = new ChatBadge(_button);
    connect(_button, &QAbstractButton::clicked, this, [this] { openChat(); });
    _listen(_channel);
}

void SessionChatButton::_listen(CloudSignalingChannel* channel)
{
    // Drop the old channel's subscription first, so its messages no longer add to the count, even
    // when the new channel is null.
    _subscription.cancel();
    if (!channel) {
        return;
    }
    _subscription = channel->onChatMessage([this, channel](const SessionChatMessage& message) {
        // The user's own messages come back on the stream too, so the sender's role is compared
        // with the channel's.
        if (!_dialogOpen && message.senderRole != channel->role()) {
            _setUnread(_unread + 1);
        }
    });
}

void SessionChatButton::setChannel(CloudSignalingChannel* channel)
{
    if (channel == _channel) {
        return;
    }
    _channel = channel;
    _listen(channel);
    _setUnread(0);
}

void SessionChatButton::_setUnread(int unread)
{
    _unread = unread;
    _badge->setCount(unread);
}

QCoro::Task<void> SessionChatButton::openChat()
{
    if (!_channel) {
        co_return;
    }
    QPointer<SessionChatButton> self(this);
    _dialogOpen = true;
    _setUnread(0);
    co_await showSessionChatDialog(this, *_channel, _dialogTitle);
    // The button may be destroyed while the dialog is open, so the flag is written only if it
    // survived.
    if (self) {
        _dialogOpen = false;
    }
}

}  // namespace zembra
