#pragma once

#include "app/services/signaling/device_chat_channel.h"

#include "app/widgets/chat_dialog_frame.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

class QAbstractButton;

namespace zembra {

class ChatBadge;

// The persistent device chat in a dialog: the channel's messages as it last listed them.
class DeviceChatDialog : public QObject {
    Q_OBJECT

public:
    // The channel is borrowed and outlives the dialog.
    DeviceChatDialog(DeviceChatChannel& channel, const QString& title, QWidget* parent);
    ~DeviceChatDialog() override;

    ChatDialogFrame* frame() const { return _frame; }
    bool isSending() const { return _sending; }

private:
    void _rebuild();
    QCoro::Task<void> _send();

    QPointer<DeviceChatChannel> _channel;
    QPointer<ChatDialogFrame> _frame;
    std::optional<QString> _error;
    bool _sending = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Counts the dialog on the channel (openChat / closeChat) around showing it; every way into the
// device chat dialog goes through here so the count stays balanced.
QCoro::Task<void> showDeviceChatDialog(QWidget* context, DeviceChatChannel& channel, QString title);

// Opens the device chat; shows the channel's unread count while no dialog is open on it.
class DeviceChatButton : public QWidget {
    Q_OBJECT

public:
    struct Options {
        DeviceChatChannel* channel = nullptr;  // borrowed
        QString title{};
        bool compact = false;
    };

    explicit DeviceChatButton(Options options, QWidget* parent = nullptr);

    QAbstractButton* button() const { return _button; }
    ChatBadge* badge() const { return _badge; }

    QCoro::Task<void> showChat();

private:
    void _rebuild();

    QPointer<DeviceChatChannel> _channel;
    QString _title;
    QAbstractButton* _button = nullptr;
    ChatBadge* _badge = nullptr;
};

}  // namespace zembra
