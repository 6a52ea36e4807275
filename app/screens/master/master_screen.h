#pragma once

#include "app/config/build_settings.h"
#include "app/screens/operator/operator_screen_options.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>
#include <optional>

class QStackedWidget;

namespace zembra {

class FirebaseAuth;
class MasterConsolePage;
class OperatorWorkspaceScreen;
class QueuedDeviceNotifier;
class ZembraMasterApi;

// The master console of a signed-in tenant member: its page (who is signed in, the queue, the way
// into the workspace), the one master client for the signed-in user, and the operator workspace
// opened for a queued device, on request, or for a tapped chat or "connect:" notification. Each
// workspace is a page pushed over the console; while the console is in front it holds the
// process's chat-tap slot, and while it lives the "connect:" slot.
class MasterScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        // The cloud authentication of the signed-in member; borrowed.
        FirebaseAuth* auth = nullptr;
        QString apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
        // Handed to every workspace's tabs.
        OperatorSessionSettings session{};
        // "Esci" on the console's page; none offers no sign-out.
        std::function<void()> onSignOut{};
    };

    // Who the member is, as the console learns it.
    struct Member {
        std::optional<QString> tenantId{};
        // "owner" and "admin" may manage devices.
        std::optional<QString> memberRole{};
        // "control" allows opening the workspace.
        QStringList permissions{};
        // Shown on the console's page.
        QString email{};
        QString tenantName{};
    };

    explicit MasterScreen(Options options, QWidget* parent = nullptr);
    ~MasterScreen() override;

    // Uses what was kept for a console that was not ready: a queued device, a tapped chat.
    void setMember(Member member);
    // Who the signed-in member is, from the ID token's claims and the backend's member record,
    // then `setMember`; a failure stays on the console's page with "Riprova".
    QCoro::Task<void> loadMember();
    // A line on the console's page; empty hides it.
    void setNotice(const QString& text);
    QueuedDeviceNotifier* queueNotifier() const { return _queueNotifier.get(); }

    // Made on first use and kept for the console's life.
    ZembraMasterApi& api() { return _api(); }
    void connectToQueuedDevice(const QString& deviceId) { _connectToQueuedDevice(deviceId); }
    void openChatFromNotification(const QString& payload) { _openChatFromNotification(payload); }
    void openViewer(std::optional<QString> initialDeviceId = std::nullopt,
                    std::optional<QString> initialChatNotificationPayload = std::nullopt)
    {
        _openViewer(std::move(initialDeviceId), std::move(initialChatNotificationPayload));
    }

    std::optional<QString> pendingQueuedDeviceId() const { return _pendingQueuedDeviceId; }
    std::optional<QString> pendingChatPayload() const { return _pendingChatPayload; }
    // The workspace page in front; none while the console itself is.
    OperatorWorkspaceScreen* workspace() const;
    int workspaceCount() const;
    // Pops the page in front (the workspace closes as its page goes).
    void closeWorkspace();

private:
    ZembraMasterApi& _api();
    void _openViewer(std::optional<QString> initialDeviceId, std::optional<QString> initialChatNotificationPayload);
    void _connectToQueuedDevice(const QString& deviceId);
    void _openChatFromNotification(const QString& payload);
    void _installChatHandler();
    bool _mayControl() const;
    // The workspace in front shows its host list, so the queue is in view.
    bool _showsQueue() const;

    Options _options;
    FirebaseAuth* _auth = nullptr;
    std::unique_ptr<ZembraMasterApi> _masterApi;
    std::optional<QString> _tenantId;
    std::optional<QString> _memberRole;
    QStringList _permissions;
    std::optional<QString> _pendingQueuedDeviceId;
    std::optional<QString> _pendingChatPayload;
    std::uint64_t _chatHandlerToken = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QStackedWidget* _pages = nullptr;
    MasterConsolePage* _page = nullptr;
    std::unique_ptr<QueuedDeviceNotifier> _queueNotifier;
    bool _loadingMember = false;
};

}  // namespace zembra
