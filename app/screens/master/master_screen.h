#pragma once

#include "app/config/build_settings.h"
#include "app/screens/operator/operator_screen_options.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

class QStackedWidget;

namespace zembra {

class FirebaseAuth;
class OperatorWorkspaceScreen;
class ZembraMasterApi;

// The master console of a signed-in tenant member, as far as the rest of the system needs it: the
// one master client for the signed-in user, and the operator workspace opened for a queued device,
// on request, or for a tapped chat notification. Each workspace is a page pushed over the console;
// while the console is in front it holds the process's chat-tap slot.
class MasterScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        // The cloud authentication of the signed-in member; borrowed.
        FirebaseAuth* auth = nullptr;
        QString apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
        // Handed to every workspace's tabs.
        OperatorSessionSettings session{};
    };

    // Who the member is, as the console learns it.
    struct Member {
        std::optional<QString> tenantId{};
        // "owner" and "admin" may manage devices.
        std::optional<QString> memberRole{};
        // "control" allows opening the workspace.
        QStringList permissions{};
    };

    explicit MasterScreen(Options options, QWidget* parent = nullptr);
    ~MasterScreen() override;

    void setMember(Member member);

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
};

}  // namespace zembra
