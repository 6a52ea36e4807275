#include "app/widgets/device_chat_button.h"

#include "app/widgets/chat_badge.h"
#include "app/widgets/chat_dialog_frame.h"
#include "app/widgets/chat_icons.h"
#include "platform/errors/errors.h"

#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

DeviceChatDialog::DeviceChatDialog(DeviceChatChannel& channel, const QString& title, QWidget* parent)
    : QObject(parent), _channel(&channel)
{
    _frame = new ChatDialogFrame(title, ChatDialogFrame::Order::anchoredAtBottom, parent);
    _frame->setAttribute(Qt::WA_DeleteOnClose);
    setParent(_frame);
    connect(_frame, &ChatDialogFrame::sendRequested, this, [this] { _send(); });
    connect(&channel, &DeviceChatChannel::changed, this, &DeviceChatDialog::_rebuild);
    _rebuild();
}

DeviceChatDialog::~DeviceChatDialog()
{
    *_alive = false;
}

void DeviceChatDialog::_rebuild()
{
    if (!_frame || !_channel) {
        return;
    }
    std::vector<ChatMessageBubble::Options> bubbles;
    for (const Json& message : _channel->messages()) {
        std::optional<QDateTime> time;
        if (const Json* created = json::member(message, "createdAtMs"); created && created->is_number()) {
            try {
                time = QDateTime::fromMSecsSinceEpoch(json::truncatedInteger(message, "createdAtMs").value_or(0));
            } catch (const FormatError&) {
                // A time no clock can show is as good as none.
            }
        }
        bubbles.push_back({.text = json::text(message, "text"),
                           .isMine = json::text(message, "senderRole") == _channel->role(),
                           .time = time});
    }
    _frame->setMessages(bubbles);
    const std::optional<QString> error = _error ? _error : _channel->error();
    _frame->setErrorText(error ? std::optional<QString>(QStringLiteral("Chat: ") + *error) : std::nullopt);
}

QCoro::Task<void> DeviceChatDialog::_send()
{
    const QString text = _frame->inputText().trimmed();
    if (text.isEmpty() || _sending || !_channel) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _sending = true;
    _error.reset();
    _frame->setSending(true);
    _rebuild();
    std::optional<QString> failure;
    try {
        co_await _channel->send(text);
        if (*alive && _frame) {
            _frame->clearInput();
        }
    } catch (const std::exception& error) {
        failure = QStringLiteral("Invio non riuscito: ") + errorText(error);
    }
    if (!*alive || !_frame) {
        co_return;
    }
    _error = failure;
    _sending = false;
    _frame->setSending(false);
    _rebuild();
}

QCoro::Task<void> showDeviceChatDialog(QWidget* context, DeviceChatChannel& channel, QString title)
{
    QPointer<DeviceChatChannel> guard(&channel);
    channel.openChat();
    std::exception_ptr failure;
    try {
        auto* dialog = new DeviceChatDialog(channel, title, context);
        QPointer<QDialog> frame = dialog->frame();
        co_await showUntilClosed(std::move(frame));
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard) {
        guard->closeChat();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

DeviceChatButton::DeviceChatButton(Options options, QWidget* parent)
    : QWidget(parent), _channel(options.channel), _title(std::move(options.title))
{
    _button = createChatButton(this, options.compact, QStringLiteral("Chat con il tecnico"), true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_button);
    _badge = new ChatBadge(_button);
    connect(_button, &QAbstractButton::clicked, this, [this] { showChat(); });
    if (_channel) {
        connect(_channel, &DeviceChatChannel::changed, this, &DeviceChatButton::_rebuild);
    }
    _rebuild();
}

void DeviceChatButton::_rebuild()
{
    const bool show = _channel && !_channel->isChatOpen() && _channel->unreadCount() > 0;
    _badge->setCount(show ? _channel->unreadCount() : 0);
}

QCoro::Task<void> DeviceChatButton::showChat()
{
    if (!_channel) {
        co_return;
    }
    co_await showDeviceChatDialog(this, *_channel, _title);
}

}  // namespace zembra
