#pragma once

#include "app/services/signaling/signaling_channel.h"
#include "app/services/cloud/zembra_cloud_api.h"

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zembra {

// One message of the session chat.
struct SessionChatMessage {
    QString id{};
    QString senderRole{};
    QString text{};
    QDateTime createdAt{};
    QString senderName{};

    // From a "chat" payload: texts empty when missing; the time from "createdAtMs" when it is a number.
    static SessionChatMessage fromPayload(const Json& payload);
};

// Signalling through the backend: pushes with retries on a refused connection, pulls every
// 900 ms (never two at once), and the session chat with its history and notifications.
class CloudSignalingChannel : public SignalingChannel {
public:
    using ChatNotifier = std::function<void(const QString& text, const QString& notificationId, const QString& title,
                                            const QString& tapPayload)>;

    struct Options {
        ZembraCloudApi* api = nullptr;  // borrowed; outlives the channel
        std::function<void(std::exception_ptr error)> onError{};
        QString role{};  // "device", "host" or "operator"
        QString sessionId{};
        QString token{};
        std::optional<QString> peerName{};  // the other party's name; the operator side passes it
        // Shows a chat notification; the process-wide ZembraWindowsNotifications when empty.
        ChatNotifier showChatNotification{};
    };

    // Roughly one pull a second per side keeps signalling prompt without loading the backend.
    static constexpr std::chrono::milliseconds pollInterval{900};
    // A backend that is restarting refuses connections briefly; 1.9 s of waiting rides that out.
    static constexpr std::chrono::milliseconds pushRetryDelays[] = {std::chrono::milliseconds(300),
                                                                    std::chrono::milliseconds(600),
                                                                    std::chrono::milliseconds(1000)};
    // Longest chat text, in UTF-16 code units, after trimming.
    static constexpr qsizetype maxChatLength = 2000;

    explicit CloudSignalingChannel(Options options);
    ~CloudSignalingChannel() override;

    QCoro::Task<void> sendDescription(QString type, QString sdp) override;
    QCoro::Task<void> sendCandidate(Json candidate) override;
    EventSubscription onDescription(std::function<void(const QString& sdp, const QString& type)> listener,
                                    std::function<void()> onDone = {}) override;
    EventSubscription onCandidate(std::function<void(const Json& candidate)> listener,
                                  std::function<void()> onDone = {}) override;
    QCoro::Task<void> dispose() override;

    // Every message added to the history, own ones included.
    EventSubscription onChatMessage(std::function<void(const SessionChatMessage& message)> listener,
                                    std::function<void()> onDone = {});
    std::vector<SessionChatMessage> chatMessages() const { return _chatHistory; }
    // Throws ArgumentError for an empty or too long text; nothing is sent then.
    QCoro::Task<void> sendChatMessage(QString text);

    const QString& role() const { return _role; }
    const QString& sessionId() const { return _sessionId; }
    std::int64_t pullCursor() const { return _sinceSeq; }

private:
    QCoro::Task<void> _sendSignalPush(QString kind, Json payload);
    void _startPolling();
    QCoro::Task<void> _poll();
    void _handleEvent(const PulledSignalEvent& event);
    void _appendChatMessage(const SessionChatMessage& message);
    void _reportPullError(std::exception_ptr error);

    ZembraCloudApi& _api;
    std::function<void(std::exception_ptr)> _onError;
    QString _role;
    QString _sessionId;
    QString _token;
    std::optional<QString> _peerName;
    ChatNotifier _showChatNotification;

    EventSource<QString, QString> _descController;
    EventSource<Json> _candController;
    EventSource<SessionChatMessage> _chatController;
    std::vector<SessionChatMessage> _chatHistory;
    std::int64_t _sinceSeq = 0;
    std::int64_t _chatCounter = 0;
    std::unique_ptr<QTimer> _pollTimer;
    bool _pollingStarted = false;
    bool _pullInFlight = false;
    bool _disposed = false;
    std::optional<QString> _lastPullError;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The candidate summary of the signalling log: "type=… protocol=…" or "end-of-candidates".
QString iceCandidateTraceSummary(const Json& payload);
// The SDP summary of the signalling log: "video=… audio=… chars=…".
QString sdpTraceSummary(const QString& sdp);

}  // namespace zembra
