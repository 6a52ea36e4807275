#pragma once

#include "app/services/cloud/master_device.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace zembra {

class ZembraMasterApi;

// Watches the tenant's queue while the console runs: a receiver that starts waiting raises one
// desktop notification whose "connect:" action connects to it, once per waiting period (until it
// is claimed, goes offline or leaves the queue), and none while the technician already sees it.
class QueuedDeviceNotifier : public QObject {
    Q_OBJECT

public:
    struct Options {
        ZembraMasterApi* api = nullptr;  // borrowed from the master console
        QString tenantId{};
        // True while the console shows this device already (the workspace's host list in front).
        std::function<bool(const QString& deviceId)> isShown{};
        // Raises the notification; the process's desktop notifications when empty.
        std::function<void(const MasterDevice& device)> notify{};
        // The same pace as the operator's host list: a waiting person is seen within seconds.
        std::chrono::milliseconds interval = std::chrono::seconds(5);
    };

    explicit QueuedDeviceNotifier(Options options, QObject* parent = nullptr);
    ~QueuedDeviceNotifier() override;

    // The receivers waiting now, as last listed, in the backend's order.
    const QList<MasterDevice>& waiting() const { return _waitingDevices; }
    bool listed() const { return _listed; }

    static bool isWaiting(const MasterDevice& device);

Q_SIGNALS:
    void queueChanged();

private:
    QCoro::Task<void> _poll();
    void _take(const QList<MasterDevice>& devices);

    Options _options;
    QTimer _timer;
    bool _polling = false;
    bool _listed = false;
    QSet<QString> _waitingIds;
    QList<MasterDevice> _waitingDevices;
    QString _lastFailure;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
