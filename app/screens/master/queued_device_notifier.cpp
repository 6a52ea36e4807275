#include "app/screens/master/queued_device_notifier.h"

#include "app/services/cloud/zembra_master_api.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

namespace zembra {

namespace {

void notifyDesktop(const MasterDevice& device)
{
    const QString name = device.displayName.trimmed().isEmpty() ? QStringLiteral("PC remoto") : device.displayName;
    ZembraWindowsNotifications::instance().showQueuedDevice(device.deviceId, QStringLiteral("Dispositivo in attesa"),
                                                            name + QStringLiteral(" attende assistenza."));
}

}  // namespace

QueuedDeviceNotifier::QueuedDeviceNotifier(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options))
{
    if (!_options.notify) {
        _options.notify = notifyDesktop;
    }
    _timer.setInterval(_options.interval);
    connect(&_timer, &QTimer::timeout, this, [this] { _poll(); });
    _timer.start();
    _poll();
}

QueuedDeviceNotifier::~QueuedDeviceNotifier() { *_alive = false; }

bool QueuedDeviceNotifier::isWaiting(const MasterDevice& device)
{
    return device.online && !device.busy && !device.queueHidden;
}

QCoro::Task<void> QueuedDeviceNotifier::_poll()
{
    // A slow listing is not asked again on top of itself.
    if (_polling) {
        co_return;
    }
    _polling = true;
    const auto alive = _alive;
    QList<MasterDevice> devices;
    QString failure;
    try {
        devices = co_await _options.api->listDevices(_options.tenantId);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!*alive) {
        co_return;
    }
    _polling = false;
    if (!failure.isEmpty()) {
        // The queue stays as last seen, so the next listing announces nobody twice.
        if (failure != _lastFailure) {
            ZembraDiagnostics::log(QStringLiteral("master"), QStringLiteral("queue listing failed: ") + failure);
        }
        _lastFailure = failure;
        co_return;
    }
    _lastFailure.clear();
    _take(devices);
}

void QueuedDeviceNotifier::_take(const QList<MasterDevice>& devices)
{
    QSet<QString> waitingIds;
    QList<MasterDevice> waitingDevices;
    for (const MasterDevice& device : devices) {
        if (!isWaiting(device) || waitingIds.contains(device.deviceId)) {
            continue;
        }
        waitingIds.insert(device.deviceId);
        waitingDevices.push_back(device);
        // Those already waiting when the console opened are on its page, not news.
        const bool entered = _listed && !_waitingIds.contains(device.deviceId);
        if (entered && !(_options.isShown && _options.isShown(device.deviceId))) {
            _options.notify(device);
        }
    }
    _listed = true;
    _waitingIds = std::move(waitingIds);
    _waitingDevices = std::move(waitingDevices);
    Q_EMIT queueChanged();
}

}  // namespace zembra
