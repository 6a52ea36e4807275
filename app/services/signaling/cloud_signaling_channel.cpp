/*
 * Exchanges SDP, ICE candidates and chat messages with the other party through the backend.
 * Outgoing items go through one push routine with retries; incoming ones are pulled on a timer,
 * sorted by kind and handed to three event sources, whose callbacks start the polling. The cursor
 * _sinceSeq links one pull to the next. Two states guard the asynchronous code: _disposed means
 * the channel has ended but its members still exist, while a false *_alive means the object is
 * gone and no member may be touched.
 */
#include "app/services/signaling/cloud_signaling_channel.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QRegularExpression>
#include <chrono>

namespace zembra {

namespace {

const QString logTag = QStringLiteral("signaling");

std::int64_t microsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

QString sdpTraceSummary(const QString& sdp)
{
    // The two-character break comes first in the pattern, so a CRLF is consumed as one line end
    // and not as two.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    int video = 0;
    int audio = 0;
    for (const QString& line : sdp.split(lineEnd)) {
        if (line.startsWith(QStringLiteral("m=video "))) {
            ++video;
        } else if (line.startsWith(QStringLiteral("m=audio "))) {
            ++audio;
        }
    }
    return QStringLiteral("video=%1 audio=%2 chars=%3").arg(video).arg(audio).arg(sdp.size());
}

QString iceCandidateTraceSummary(const Json& payload)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QString candidate = json::text(payload, "candidate");
    // An empty candidate string is how WebRTC marks the end of gathering; a payload without the
    // field gets the same summary.
    if (candidate.isEmpty()) {
        return QStringLiteral("end-of-candidates");
    }
    const QStringList tokens = candidate.split(whiteSpace);
    // In "candidate:1 1 udp 100 HOST 5000 typ host" the third token gives protocol=udp and the
    // token after "typ" gives type=host. A shorter line, or one that ends at "typ", keeps
    // "unknown" for the part it lacks.
    const QString protocol = tokens.size() >= 6 ? tokens[2] : QStringLiteral("unknown");
    QString type = QStringLiteral("unknown");
    const qsizetype typ = tokens.indexOf(QStringLiteral("typ"));
    if (typ >= 0 && typ + 1 < tokens.size()) {
        type = tokens[typ + 1];
    }
    return QStringLiteral("type=%1 protocol=%2").arg(type, protocol);
}

SessionChatMessage SessionChatMessage::fromPayload(const Json& payload)
{
    SessionChatMessage message;
    message.id = json::text(payload, "id");
    message.senderRole = json::text(payload, "senderRole");
    message.text = json::text(payload, "text");
    message.senderName = json::text(payload, "senderName");
    std::int64_t createdAtMs = 0;
    if (const Json* value = json::member(payload, "createdAtMs"); value && value->is_number()) {
        try {
            createdAtMs = json::truncatedInteger(payload, "createdAtMs").value_or(0);
        } catch (const FormatError&) {
            // A time no clock can show (1e300, NaN) is as good as none; the message itself still counts.
        }
    }
    // Without a usable time this is the Unix epoch, a valid QDateTime in 1970, and not an invalid
    // one.
    message.createdAt = QDateTime::fromMSecsSinceEpoch(createdAtMs);
    return message;
}

// options.api is dereferenced at once, so it must not be null. The three event sources share one
// start callback, and _startPolling() makes sure that only the first call has an effect.
CloudSignalingChannel::CloudSignalingChannel(Options options)
    : _api(*options.api),
      _onError(std::move(options.onError)),
      _role(std::move(options.role)),
      _sessionId(std::move(options.sessionId)),
      _token(std::move(options.token)),
      _peerName(std::move(options.peerName)),
      _showChatNotification(std::move(options.showChatNotification)),
      _descController([this] { _startPolling(); }),
      _candController([this] { _startPolling(); }),
      _chatController([this] { _startPolling(); })
{
    // Calling an empty std::function throws, so the fallback is set here and _appendChatMessage()
    // can call the notifier without a check.
    if (!_showChatNotification) {
        _showChatNotification = showChatNotificationWithoutWaiting;
    }
}

// Suspended coroutines hold their own shared copy of this flag. They read false when they resume
// and then leave the destroyed members alone.
CloudSignalingChannel::~CloudSignalingChannel()
{
    *_alive = false;
}

EventSubscription CloudSignalingChannel::onDescription(std::function<void(const QString&, const QString&)> listener,
                                                       std::function<void()> onDone)
{
    return _descController.listen(std::move(listener), std::move(onDone));
}

EventSubscription CloudSignalingChannel::onCandidate(std::function<void(const Json&)> listener,
                                                     std::function<void()> onDone)
{
    return _candController.listen(std::move(listener), std::move(onDone));
}

EventSubscription CloudSignalingChannel::onChatMessage(std::function<void(const SessionChatMessage&)> listener,
                                                       std::function<void()> onDone)
{
    return _chatController.listen(std::move(listener), std::move(onDone));
}

QCoro::Task<void> CloudSignalingChannel::sendDescription(QString type, QString sdp)
{
    ZembraDiagnostics::log(logTag, QStringLiteral("send SDP role=") + _role + QStringLiteral(" type=") + type +
                                       QStringLiteral(" ") + sdpTraceSummary(sdp));
    Json payload = Json::object();
    payload["type"] = type.toStdString();
    payload["sdp"] = sdp.toStdString();
    co_await _sendSignalPush(QStringLiteral("sdp"), std::move(payload));
}

QCoro::Task<void> CloudSignalingChannel::sendCandidate(Json candidate)
{
    ZembraDiagnostics::log(logTag, QStringLiteral("send ICE role=") + _role + QStringLiteral(" ") +
                                       iceCandidateTraceSummary(candidate));
    co_await _sendSignalPush(QStringLiteral("ice"), std::move(candidate));
}

QCoro::Task<void> CloudSignalingChannel::_sendSignalPush(QString kind, Json payload)
{
    // Copies: the push may outlive the channel (disposal does not block it).
    ZembraCloudApi& api = _api;
    const QString role = _role;
    const QString sessionId = _sessionId;
    const QString token = _token;
    const std::shared_ptr<bool> alive = _alive;
    // Three delays allow four attempts: failures 1 to 3 wait 300, 600 and 1000 ms, and the fourth
    // is thrown to the caller. Only a refused connection is retried, because such a request never
    // reached the backend and repeating it cannot deliver the signal twice.
    for (std::size_t retry = 0;; ++retry) {
        std::exception_ptr refused;
        try {
            co_await api.signalPush(kind, payload, role, sessionId, token);
            co_return;
        } catch (const HttpConnectionError& error) {
            // The api is only guaranteed while the channel exists, so a gone channel stops retrying.
            if (!error.connectionRefused() || retry >= std::size(pushRetryDelays) || !*alive) {
                throw;
            }
            // C++ forbids co_await inside a catch handler, so the exception is kept and the wait
            // happens after the block.
            refused = std::current_exception();
        }
        const std::chrono::milliseconds wait = pushRetryDelays[retry];
        ZembraDiagnostics::log(logTag, QStringLiteral("retry signal push role=%1 kind=%2 attempt=%3 delayMs=%4")
                                           .arg(role, kind)
                                           .arg(retry + 1)
                                           .arg(wait.count()));
        co_await delay(wait);
        // Gone during the wait: the api may be gone with it.
        if (!*alive) {
            std::rethrow_exception(refused);
        }
    }
}

void CloudSignalingChannel::_startPolling()
{
    if (_pollingStarted || _disposed) {
        return;
    }
    // Set before the first _poll(), which runs at once up to its first suspension, so a nested
    // call finds polling already started. That direct call also spares the first pull the 900 ms
    // wait for the timer.
    _pollingStarted = true;
    _poll();
    _pollTimer = std::make_unique<QTimer>();
    _pollTimer->setInterval(pollInterval);
    QObject::connect(_pollTimer.get(), &QTimer::timeout, [this] { _poll(); });
    _pollTimer->start();
}

QCoro::Task<void> CloudSignalingChannel::_poll()
{
    // A pull that takes longer than the interval makes the timer skip ticks. Two pulls at once
    // would send the same _sinceSeq and could bring the same events twice.
    if (_pullInFlight || _disposed) {
        co_return;
    }
    _pullInFlight = true;
    const std::shared_ptr<bool> alive = _alive;
    PullSignalsResponse response;
    std::exception_ptr failure;
    try {
        response = co_await _api.signalPull(_role, _sessionId, _sinceSeq, _token);
    } catch (...) {
        failure = std::current_exception();
    }
    // This test must come before the one on _disposed, which is itself a member and cannot be read
    // once the channel is destroyed.
    if (!*alive) {
        co_return;
    }
    if (_disposed) {
        _pullInFlight = false;
        co_return;
    }
    if (failure) {
        _pullInFlight = false;
        _reportPullError(failure);
        co_return;
    }
    // A successful pull forgets the last error, so the same failure is reported again if it
    // returns after a recovery.
    _lastPullError.reset();
    try {
        for (const PulledSignalEvent& event : response.events) {
            // A listener may dispose or destroy the channel while it handles an event, so both
            // states are checked before each one. The response belongs to the coroutine and stays
            // valid either way.
            if (!*alive || _disposed) {
                break;
            }
            _handleEvent(event);
        }
    } catch (...) {
        // A listener that throws must not leave polling stuck behind a pull that never ends.
        if (*alive) {
            _pullInFlight = false;
        }
        throw;
    }
    if (*alive) {
        _pullInFlight = false;
    }
}

void CloudSignalingChannel::_handleEvent(const PulledSignalEvent& event)
{
    // The cursor advances before the event is examined, so one that is malformed, of an unknown
    // kind or met by a throwing listener does not hold it back. Taking the maximum keeps it from
    // moving backwards when events come out of order.
    _sinceSeq = std::max(_sinceSeq, event.seq);
    if (event.kind == QStringLiteral("sdp")) {
        const QString type = json::text(event.payload, "type");
        const QString sdp = json::text(event.payload, "sdp");
        if (type.isEmpty() || sdp.isEmpty()) {
            return;
        }
        ZembraDiagnostics::log(logTag, QStringLiteral("recv SDP role=%1 type=%2 seq=%3 ")
                                               .arg(_role, type)
                                               .arg(event.seq) +
                                           sdpTraceSummary(sdp));
        // The source carries the SDP first and the type second, the reverse of the parameters of
        // sendDescription().
        _descController.add(sdp, type);
    } else if (event.kind == QStringLiteral("ice")) {
        ZembraDiagnostics::log(logTag, QStringLiteral("recv ICE role=%1 seq=%2 ").arg(_role).arg(event.seq) +
                                           iceCandidateTraceSummary(event.payload));
        _candController.add(event.payload);
    } else if (event.kind == QStringLiteral("chat")) {
        const SessionChatMessage message = SessionChatMessage::fromPayload(event.payload);
        // Messages with the own role are ignored here because sendChatMessage() adds them to the
        // history itself.
        if (message.senderRole != _role && !message.text.isEmpty()) {
            _appendChatMessage(message);
        }
    }
}

void CloudSignalingChannel::_reportPullError(std::exception_ptr error)
{
    // Only the first of a run of failures with the same text is logged and passed on. With a pull
    // every 900 ms, a backend that fails for a minute would otherwise report some 66 times.
    const QString text = errorText(error);
    if (_lastPullError == text) {
        return;
    }
    _lastPullError = text;
    ZembraDiagnostics::log(logTag, QStringLiteral("poll failed role=") + _role + QStringLiteral(" error=") + text);
    if (_onError) {
        _onError(error);
    }
}

QCoro::Task<void> CloudSignalingChannel::sendChatMessage(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > maxChatLength) {
        throw ArgumentError(QStringLiteral("text"), QStringLiteral("Messaggio vuoto o troppo lungo."));
    }
    // One clock reading serves both the id and the time: 1700000000123456 µs goes into the id
    // whole and gives 1700000000123 ms as the time. The counter keeps two ids apart even when both
    // messages fall in the same microsecond.
    const std::int64_t nowMicros = microsSinceEpoch();
    const std::int64_t nowMs = nowMicros / 1000;
    SessionChatMessage message{
        .id = QStringLiteral("%1_%2_%3").arg(_role).arg(nowMicros).arg(_chatCounter),
        .senderRole = _role,
        .text = trimmed,
        .createdAt = QDateTime::fromMSecsSinceEpoch(nowMs),
        .senderName = QString(),
    };
    ++_chatCounter;
    Json payload = Json::object();
    payload["id"] = message.id.toStdString();
    payload["senderRole"] = message.senderRole.toStdString();
    payload["text"] = message.text.toStdString();
    payload["createdAtMs"] = nowMs;
    const std::shared_ptr<bool> alive = _alive;
    // The message enters the history only after the push has succeeded; a failed push throws from
    // here and leaves the history unchanged.
    co_await _sendSignalPush(QStringLiteral("chat"), std::move(payload));
    if (*alive) {
        _appendChatMessage(message);
    }
}

void CloudSignalingChannel::_appendChatMessage(const SessionChatMessage& message)
{
    // The id is the only key for spotting duplicates, so a message without one is dropped. A known
    // id causes no second listener call and no second notification.
    if (message.id.isEmpty()) {
        return;
    }
    for (const auto& known : _chatHistory) {
        if (known.id == message.id) {
            return;
        }
    }
    // Stored before the listeners run, so one that reads chatMessages() already finds the new
    // message there.
    _chatHistory.push_back(message);
    const std::shared_ptr<bool> alive = _alive;
    _chatController.add(message);
    // A listener may have destroyed the channel, hence the flag is tested before _role is read.
    // Own messages reach the listeners but raise no notification.
    if (!*alive || message.senderRole == _role) {
        return;
    }
    // The name sent with the message wins. Without it the operator side shows the peer name, or a
    // fixed word if that is missing or empty, and the other roles show the fixed word for the
    // technician.
    QString title;
    if (!message.senderName.isEmpty()) {
        title = message.senderName;
    } else if (_role == QStringLiteral("operator")) {
        title = _peerName && !_peerName->isEmpty() ? *_peerName : QStringLiteral("Utente");
    } else {
        title = QStringLiteral("Tecnico");
    }
    _showChatNotification(message.text, chatNotificationId(QStringLiteral("session"), _sessionId, message.id), title,
                          ZembraWindowsNotifications::chatNotificationPayload(_sessionId, QStringLiteral("session")));
}

QCoro::Task<void> CloudSignalingChannel::dispose()
{
    if (_disposed) {
        co_return;
    }
    // Set first, so that a pull still in flight drops its result and a listener added later cannot
    // start polling again.
    _disposed = true;
    _pollTimer.reset();
    const std::shared_ptr<bool> alive = _alive;
    _descController.close();
    // Closing a source can run onDone callbacks, and one of them may destroy the channel, so the
    // flag is tested before each further source is touched.
    if (*alive) {
        _candController.close();
    }
    if (*alive) {
        _chatController.close();
    }
}

}  // namespace zembra
