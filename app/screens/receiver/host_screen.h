#pragma once

#include "app/screens/receiver/host_screen_state.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace zembra {

class CloudScreen;
class DeviceChatButton;
class ConnectedPanel;
class FileTransferStatusRow;
class HostScreenReverseViewer;
class StatusChip;

// The receiver's page: an app bar, then the blocks of its state object's situation (status and
// chat, the "Vai online" card, permissions, error and info lines, the tenant cloud view or the
// waiting card, the session and the reset button), or the technician's screen while it is shown;
// snack bars over it.
class HostScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        bool tenantCloudAccess = false;
        bool logonMode = false;
        HostScreenState::Platform platform{};
    };

    // Short notices stay this long unless another replaces them.
    static constexpr std::chrono::milliseconds noticeDuration{4'000};

    explicit HostScreen(Options options, QWidget* parent = nullptr);
    ~HostScreen() override;

    const Options& options() const { return _options; }
    HostScreenState& state() const { return *_state; }

    // The app bar's title.
    QString title() const;
    QWidget* body() const;
    StatusChip* statusChip() const { return _statusChip; }
    QWidget* chatControl() const { return _chatControl; }
    // The device chat's button once going online has created the chat; null before.
    DeviceChatButton* chatButton() const;
    QFrame* idleCard() const { return _idleCard; }
    QPushButton* goOnlineButton() const { return _goOnline; }
    QWidget* permissionBlock() const { return _permissionBlock; }
    QPushButton* privacyButton() const { return _privacyButton; }
    QLabel* errorLabel() const { return _error; }
    QLabel* infoLabel() const { return _info; }
    QWidget* tenantCloud() const;
    QFrame* waitingCard() const { return _waitingCard; }
    QLineEdit* displayNameField() const { return _displayNameField; }
    QPushButton* displayNameButton() const { return _displayNameButton; }
    QLabel* displayNameErrorLabel() const { return _displayNameError; }
    QLabel* displayNameNoticeLabel() const { return _displayNameNotice; }
    QLabel* hostIdLabel() const { return _hostIdLabel; }
    QLabel* onlineSinceLabel() const { return _onlineSinceLabel; }
    QWidget* connectedBlock() const { return _connectedBlock; }
    FileTransferStatusRow* fileTransferRow() const { return _fileRow; }
    QLabel* sessionLabel() const { return _session; }
    QLabel* statsLabel() const { return _stats; }
    QLabel* fallbackLabel() const { return _fallback; }
    QPushButton* resetButton() const { return _reset; }
    QToolButton* minimizeButton() const { return _minimize; }
    QLabel* presencePill() const { return _presence; }
    QToolButton* editNameButton() const { return _editName; }
    QPushButton* inputToggle() const { return _inputToggle; }
    HostScreenReverseViewer* reverseViewer() const { return _reverseViewer; }
    QDialog* reverseViewerWindow() const { return _reverseViewerWindow; }
    // The snack bar shown now, or null.
    QLabel* snackBarLabel() const;

    // Shows a snack bar instead of the one shown, with an optional action.
    void showSnackBar(const QString& text, const QString& action = {}, std::function<void()> onAction = {});

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildAppBar(QVBoxLayout* page);
    QWidget* buildColumn();
    void rebuild();
    void rebuildChatControl();
    void rebuildTenantCloud();
    void rebuildReverseViewerWindow();
    void placeSnackBar();
    QWidget* _buildTenantCloud();
    QString _tenantCloudLabel() const;
    QCoro::Task<std::optional<bool>> ask(HostScreenState::Question question);
    QCoro::Task<std::optional<QString>> askDisplayName(QString current);

    Options _options;
    std::unique_ptr<HostScreenState> _state;
    std::unique_ptr<FileDialogs> _ownFileDialogs;

    QLabel* _title = nullptr;
    QToolButton* _minimize = nullptr;
    QLabel* _presence = nullptr;
    QToolButton* _editName = nullptr;
    QPushButton* _inputToggle = nullptr;
    QStackedWidget* _body = nullptr;
    QWidget* _column = nullptr;
    QWidget* _reverseSlot = nullptr;
    HostScreenReverseViewer* _reverseViewer = nullptr;
    QPointer<QDialog> _reverseViewerWindow;
    HostScreenReverseViewer* _windowViewer = nullptr;

    StatusChip* _statusChip = nullptr;
    QWidget* _chatSlot = nullptr;
    QPointer<QWidget> _chatControl;
    enum class ChatKind { none, device, placeholder, session };
    ChatKind _chatKind = ChatKind::none;
    const void* _chatChannel = nullptr;
    QLabel* _chatHint = nullptr;

    QFrame* _idleCard = nullptr;
    QCheckBox* _allowPowerShell = nullptr;
    QCheckBox* _allowElevated = nullptr;
    QPushButton* _goOnline = nullptr;

    QWidget* _permissionBlock = nullptr;
    QLabel* _permissionText = nullptr;
    QPushButton* _privacyButton = nullptr;
    QLabel* _error = nullptr;
    QLabel* _info = nullptr;

    QWidget* _cloudSlot = nullptr;
    QPointer<CloudScreen> _cloud;
    QString _cloudTenant;
    QString _cloudLabel;

    QFrame* _waitingCard = nullptr;
    QWidget* _displayNameBlock = nullptr;
    QLineEdit* _displayNameField = nullptr;
    QLabel* _displayNameError = nullptr;
    QPushButton* _displayNameButton = nullptr;
    QLabel* _displayNameNotice = nullptr;
    QLabel* _hostIdLabel = nullptr;
    QLabel* _onlineSinceLabel = nullptr;

    QWidget* _connectedBlock = nullptr;
    ConnectedPanel* _connectedPanel = nullptr;
    FileTransferStatusRow* _fileRow = nullptr;
    QLabel* _session = nullptr;
    QLabel* _stats = nullptr;
    QLabel* _fallback = nullptr;
    QPushButton* _reset = nullptr;
    QWidget* _bottomStretch = nullptr;

    QPointer<QFrame> _snackBar;
    QTimer* _snackBarTimer = nullptr;
    // The session chat dialogs open now, closed when their channel goes.
    std::vector<QPointer<QDialog>> _sessionChatDialogs;
};

}  // namespace zembra
