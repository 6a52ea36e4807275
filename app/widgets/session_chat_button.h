#pragma once

#include "app/services/signaling/cloud_signaling_channel.h"

#include "app/widgets/chat_dialog_frame.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

class QAbstractButton;

namespace zembra {

class ChatBadge;

// The chat that travels with a session's signalling, in a dialog: the channel's history, then
// its stream, each message once.
class SessionChatDialog : public QObject {
    Q_OBJECT

public:
    // The channel is borrowed and outlives the dialog.
    SessionChatDialog(CloudSignalingChannel& channel, const QString& title, QWidget* parent);
    ~SessionChatDialog() override;

    ChatDialogFrame* frame() const { return _frame; }
    const std::vector<SessionChatMessage>& messages() const { return _messages; }
    bool isSending() const { return _sending; }

private:
    void _appendMessage(const SessionChatMessage& message);
    QCoro::Task<void> _sendMessage();

    CloudSignalingChannel& _channel;
    QPointer<ChatDialogFrame> _frame;
    std::vector<SessionChatMessage> _messages;
    EventSubscription _subscription;
    bool _sending = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Shows the session chat dialog modally and completes when it closes. `opened` gets the dialog, for
// a caller that must close it before the channel goes.
QCoro::Task<void> showSessionChatDialog(QWidget* context, CloudSignalingChannel& channel, QString title,
                                        std::function<void(QDialog* dialog)> opened = {});

// Opens the session chat; counts the other side's messages while its dialog is closed.
class SessionChatButton : public QWidget {
    Q_OBJECT

public:
    struct Options {
        CloudSignalingChannel* channel = nullptr;  // borrowed
        QString label = QStringLiteral("Chat");
        QString dialogTitle{};
        bool compact = false;
    };

    explicit SessionChatButton(Options options, QWidget* parent = nullptr);

    // The configuration replaced: another channel starts a new count.
    void setChannel(CloudSignalingChannel* channel);

    int unread() const { return _unread; }
    bool isDialogOpen() const { return _dialogOpen; }
    QAbstractButton* button() const { return _button; }
    ChatBadge* badge() const { return _badge; }

    QCoro::Task<void> openChat();

private:
    void _listen(CloudSignalingChannel* channel);
    void _setUnread(int unread);

    CloudSignalingChannel* _channel;
    QString _dialogTitle;
    QAbstractButton* _button = nullptr;
    ChatBadge* _badge = nullptr;
    EventSubscription _subscription;
    int _unread = 0;
    bool _dialogOpen = false;
};

}  // namespace zembra
