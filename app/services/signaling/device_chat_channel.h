#pragma once

#include "platform/json/json_read.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra {

// One side's view of the persistent conversation between a receiver and the tenant's technicians:
// starts or resumes it, lists it, sends, counts unread messages, notifies the other side's new
// messages and follows the backend when the conversation is replaced. Tells its listeners
// (`changed`) of every change a display needs.
class DeviceChatChannel : public QObject {
    Q_OBJECT

public:
    // One request to the backend chat endpoint: action, generation, text; yields the reply object.
    using Request = std::function<QCoro::Task<Json>(QString action, std::optional<QString> generation,
                                                    std::optional<QString> text)>;
    using FindGeneration = std::function<QCoro::Task<std::optional<QString>>()>;
    // Shows one chat notification: body, identity, title and tap payload.
    using ChatNotifier = std::function<void(const QString& text, const QString& notificationId, const QString& title,
                                            const QString& tapPayload)>;

    static inline const QString deviceRole = QStringLiteral("device");
    static inline const QString operatorRole = QStringLiteral("operator");

    // Often enough that a conversation in progress feels live, rare enough for a fleet of idle receivers.
    static constexpr std::chrono::milliseconds pollInterval{4'000};
    // A conversation counts as active this long after the last message either side sent.
    static constexpr std::chrono::milliseconds activityWindow{60'000};

    struct Options {
        QString deviceId{};
        std::function<void()> onIncoming{};
        Request request{};
        QString role = deviceRole;
        std::optional<QString> peerName{};
        std::optional<QString> generation{};
        FindGeneration findGeneration{};
        std::function<void(const QString& generation)> onGenerationChanged{};
        // The process-wide ZembraWindowsNotifications when empty.
        ChatNotifier showChatNotification{};
        // The current time; replaced in tests to let activity age.
        std::function<QDateTime()> now{};
        std::chrono::milliseconds pollInterval = DeviceChatChannel::pollInterval;
    };

    explicit DeviceChatChannel(Options options);
    ~DeviceChatChannel() override;

    DeviceChatChannel(const DeviceChatChannel&) = delete;
    DeviceChatChannel& operator=(const DeviceChatChannel&) = delete;

    // Starts or resumes the conversation and the polling; never fails (failures end in `error`).
    QCoro::Task<void> start();
    // One listing; never fails (failures end in `error`).
    QCoro::Task<void> refresh();
    // Fails with "Chat non ancora disponibile." without a generation, or with the request's error.
    QCoro::Task<void> send(QString text);
    void openChat();
    void closeChat();
    // The chat fields of one receiver heartbeat reply; (empty, 0, false) after a failed heartbeat.
    void acceptHeartbeat(const QString& chatGeneration, std::int64_t chatLastOperatorSeq, bool chatHeartbeatSupported);
    // Stops polling; on the receiver it also ends the conversation at the backend.
    QCoro::Task<void> close();
    void dispose();

    int unreadCount() const;
    bool isChatOpen() const { return _openCount > 0; }

    const QString& deviceId() const { return _deviceId; }
    const QString& role() const { return _role; }
    const std::vector<Json>& messages() const { return _messages; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& generation() const { return _generation; }
    std::optional<std::int64_t> lastSeenSequence() const { return _lastSeenSequence; }
    bool isDisposed() const { return _isDisposed; }
    bool isPolling() const { return _pollTimer && _pollTimer->isActive(); }
    bool heartbeatCarriesChat() const { return _heartbeatCarriesChat; }

Q_SIGNALS:
    void changed();

private:
    bool _isReceiver() const { return _role == deviceRole; }
    bool _conversationActive() const;
    void _notifyListeners();
    void _adoptGeneration(const QString& generation);
    void _pollTick();
    void _notifyIncoming(const Json& message, std::int64_t sequence);
    QCoro::Task<void> _list();

    QString _deviceId;
    std::function<void()> _onIncoming;
    Request _request;
    QString _role;
    std::optional<QString> _peerName;
    FindGeneration _findGeneration;
    std::function<void(const QString&)> _onGenerationChanged;
    ChatNotifier _showChatNotification;
    std::function<QDateTime()> _now;
    std::chrono::milliseconds _pollInterval;

    std::optional<QString> _generation;
    std::vector<Json> _messages;
    std::optional<QString> _error;
    std::optional<std::int64_t> _lastSeenSequence;
    std::optional<QString> _listedGeneration;
    // The highest sequence the conversation held when this channel started or resumed it: older
    // messages were there before, and are listed but not notified again.
    std::optional<std::int64_t> _startSequence;
    std::int64_t _readMark = 0;
    int _openCount = 0;
    std::optional<QDateTime> _lastActivity;
    bool _heartbeatCarriesChat = false;
    std::unique_ptr<QTimer> _pollTimer;
    bool _starting = false;
    bool _refreshing = false;
    bool _isDisposed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra
