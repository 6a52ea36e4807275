#pragma once

#include "app/screens/host_screen_state.h"
#include "app/widgets/device_chat_button.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QTimer;

namespace zembra {

class StatusChip;


// The receiver screen: shows its state object's facts (status, error and info lines, session,
// name) with the chat, "Vai online" and reset buttons.
class HostScreen : public QWidget {
    Q_OBJECT

public:
    // A Platform may leave its environment and exitProcess hooks empty, because HostScreenState's
    // constructor fills both in. The two flags default to off.
    struct Options {
        bool tenantCloudAccess = false;
        bool logonMode = false;
        HostScreenState::Platform platform{};
    };

    // New messages are announced this long.
    static constexpr std::chrono::milliseconds noticeDuration{4'000};

    explicit HostScreen(Options options, QWidget* parent = nullptr);
    // The members are destroyed before the QWidget base deletes the remaining children. A child
    // holding a reference to the state must therefore not use it in its own destructor, unless the
    // destructor body here has already deleted that child.
    ~HostScreen() override;

    const Options& options() const { return _options; }
    HostScreenState& state() const { return *_state; }
    StatusChip* statusChip() const { return _status; }
    QLabel* errorLabel() const { return _error; }
    QLabel* sessionLabel() const { return _session; }
    QLabel* noticeLabel() const { return _notice; }
    QPushButton* resetButton() const { return _reset; }
    QPushButton* goOnlineButton() const { return _goOnline; }
    DeviceChatButton* chatButton() const { return _chatButton; }

private:
    void rebuild();
    void showNewMessageNotice();

    Options _options;
    std::unique_ptr<HostScreenState> _state;
    StatusChip* _status = nullptr;
    QLabel* _name = nullptr;
    QLabel* _session = nullptr;
    QLabel* _error = nullptr;
    QLabel* _info = nullptr;
    QPushButton* _goOnline = nullptr;
    QPushButton* _reset = nullptr;
    QWidget* _chatSlot = nullptr;
    QPointer<DeviceChatButton> _chatButton;
    DeviceChatChannel* _shownChat = nullptr;
    QWidget* _noticeBar = nullptr;
    QLabel* _notice = nullptr;
    QTimer* _noticeTimer = nullptr;
};

}  // namespace zembra
