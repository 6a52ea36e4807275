#include "app/services/signaling/device_chat_channel.h"

#include "app/services/desktop/zembra_windows_notifications.h"
#include "platform/errors/errors.h"

namespace zembra {

namespace {

bool isGone(const std::exception_ptr& error)
{
    const std::optional<HttpError> http = httpErrorOf(error);
    return http && http->status() == 410;
}

bool isReplaced(const std::exception_ptr& error)
{
    const std::optional<HttpError> http = httpErrorOf(error);
    // Wider than isGone(): the code "chat_replaced" counts whatever the HTTP status is.
    return http && (http->status() == 410 || http->code() == QLatin1String("chat_replaced"));
}

// A message's sequence as an integer; none when it is not a JSON number.
std::optional<std::int64_t> sequenceOf(const Json& message)
{
    const Json* value = json::member(message, "sequence");
    if (!value || !value->is_number()) {
        // A JSON number that fits no integer can still raise FormatError in the conversion below,
        // so callers catch it themselves.
        return std::nullopt;
    }
    return json::truncatedInteger(message, "sequence");
}

}  // namespace

DeviceChatChannel::DeviceChatChannel(Options options)
    : _deviceId(std::move(options.deviceId)),
      _onIncoming(std::move(options.onIncoming)),
      _request(std::move(options.request)),
      _role(std::move(options.role)),
      _peerName(std::move(options.peerName)),
      _findGeneration(std::move(options.findGeneration)),
      _onGenerationChanged(std::move(options.onGenerationChanged)),
      _showChatNotification(std::move(options.showChatNotification)),
      _now(std::move(options.now)),
      _pollInterval(options.pollInterval),
      _generation(std::move(options.generation))
{
    // Both callables get a fallback because they are later called without a check; _onIncoming,
    // _findGeneration and _onGenerationChanged may stay empty and are tested before use.
    if (!_showChatNotification) {
        _showChatNotification = showChatNotificationWithoutWaiting;
    }
    if (!_now) {
        _now = [] { return QDateTime::currentDateTimeUtc(); };
    }
}

DeviceChatChannel::~DeviceChatChannel()
{
    *_alive = false;
}

bool DeviceChatChannel::_conversationActive() const
{
    // An open view keeps the conversation active without a time limit. Otherwise the last activity
    // must be less than activityWindow ago, and a channel that has seen none is inactive.
    if (_openCount > 0) {
        return true;
    }
    return _lastActivity && _lastActivity->msecsTo(_now()) < activityWindow.count();
}

void DeviceChatChannel::_notifyListeners()
{
    if (!_isDisposed) {
        Q_EMIT changed();
    }
}

void DeviceChatChannel::_adoptGeneration(const QString& generation)
{
    // Stored before the callback runs, so the new generation stays in place even if the callback
    // throws. The start sequence belonged to the old conversation and would give the new one a
    // wrong baseline.
    _generation = generation;
    _startSequence.reset();
    if (_onGenerationChanged) {
        _onGenerationChanged(generation);
    }
}

QCoro::Task<void> DeviceChatChannel::start()
{
    if (_starting || _isDisposed) {
        co_return;
    }
    _starting = true;
    const std::shared_ptr<bool> alive = _alive;
    try {
        if (!_generation) {
            // Arguments named first: GCC 12 mishandles temporaries made inside a co_await operand.
            const QString action = QStringLiteral("start");
            const std::optional<QString> none;
            const Json reply = co_await _request(action, none, none);
            if (!*alive) {
                co_return;
            }
            const QString generation = json::text(reply, "generation");
            const Json* value = json::member(reply, "generation");
            if (!value || !value->is_string() || generation.isEmpty()) {
                throw StateError(QStringLiteral("Risposta di avvio chat non valida."));
            }
            _adoptGeneration(generation);
            // A resumed conversation already holds messages: only those after this point are news.
            if (const Json* last = json::member(reply, "lastSequence"); last && last->is_number_integer()) {
                // Must follow _adoptGeneration(), which clears this value. A lastSequence of 7
                // makes message 8 the first one to notify the receiver; a negative value counts as
                // 0.
                _startSequence = std::max<std::int64_t>(0, last->get<std::int64_t>());
            }
        }
        // The channel may have been disposed while the start request was pending. The receiver
        // then closes the conversation it has just obtained instead of listing it.
        if (_isDisposed) {
            if (_isReceiver()) {
                const QString action = QStringLiteral("close");
                const std::optional<QString> generation = _generation;
                const std::optional<QString> none;
                co_await _request(action, generation, none);
            }
        } else {
            co_await refresh();
        }
    } catch (...) {
        if (!*alive) {
            co_return;
        }
        const std::exception_ptr failure = std::current_exception();
        if (!_isDisposed) {
            if (_isReceiver() && isGone(failure)) {
                // Without a generation, the next poll tick that is not skipped calls start() and
                // asks for a new one.
                _generation.reset();
            }
            _error = errorText(failure);
            _notifyListeners();
        }
    }
    if (!*alive) {
        co_return;
    }
    _starting = false;
    // The timer is created after a failed start as well, so that its ticks can try again. Those
    // ticks call start() repeatedly, hence the test for an existing timer.
    if (!_isDisposed && !_pollTimer) {
        _pollTimer = std::make_unique<QTimer>();
        _pollTimer->setInterval(_pollInterval);
        connect(_pollTimer.get(), &QTimer::timeout, this, &DeviceChatChannel::_pollTick);
        _pollTimer->start();
    }
}

void DeviceChatChannel::_pollTick()
{
    // The receiver skips a tick only when heartbeats carry the chat state and the conversation is
    // idle; the other side skips whenever it is idle. An idle receiver without heartbeat support
    // therefore keeps polling.
    const bool skipped = _isReceiver() ? _heartbeatCarriesChat && !_conversationActive() : !_conversationActive();
    if (_isDisposed || skipped) {
        return;
    }
    // Neither task is awaited here. Both catch request failures themselves and show them through
    // _error.
    if (!_generation) {
        start();
    } else {
        refresh();
    }
}

QCoro::Task<void> DeviceChatChannel::refresh()
{
    if (_refreshing || _isDisposed || !_generation) {
        co_return;
    }
    _refreshing = true;
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await _list();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    if (failure && !_isDisposed) {
        std::exception_ptr shown = failure;
        const std::optional<QString> generationBefore = _generation;
        const bool hadMessages = !_messages.empty();
        if (_isReceiver() && isGone(failure)) {
            _generation.reset();
            _messages.clear();
        } else if (!_isReceiver() && isReplaced(failure) && _findGeneration) {
            std::optional<QString> found;
            try {
                found = co_await _findGeneration();
            } catch (...) {
                shown = std::current_exception();
            }
            if (!*alive) {
                co_return;
            }
            if (found && found != _generation && !_isDisposed) {
                try {
                    _adoptGeneration(*found);
                } catch (...) {
                    shown = std::current_exception();
                }
                _messages.clear();
            }
        }
        if (!_isDisposed) {
            // The same failure every poll is no news to a display.
            const QString text = errorText(shown);
            const bool changed =
                _error != text || _generation != generationBefore || (hadMessages && _messages.empty());
            _error = text;
            if (changed) {
                _notifyListeners();
            }
        }
    }
    _refreshing = false;
}

QCoro::Task<void> DeviceChatChannel::_list()
{
    const std::shared_ptr<bool> alive = _alive;
    const QString action = QStringLiteral("list");
    const std::optional<QString> generation = _generation;
    const std::optional<QString> none;
    const Json reply = co_await _request(action, generation, none);
    const Json* listed = json::member(reply, "messages");
    if (!listed || !listed->is_array()) {
        throw StateError(QStringLiteral("Risposta chat non valida."));
    }
    for (const Json& message : *listed) {
        if (!message.is_object()) {
            throw StateError(QStringLiteral("Risposta chat non valida."));
        }
    }
    if (!*alive || _isDisposed) {
        co_return;
    }
    std::vector<Json> copy(listed->begin(), listed->end());
    std::vector<std::int64_t> sequences;
    sequences.reserve(copy.size());
    for (const Json& message : copy) {
        std::optional<std::int64_t> sequence;
        try {
            sequence = sequenceOf(message);
        } catch (const FormatError&) {
        }
        if (!sequence) {
            throw StateError(QStringLiteral("Sequenza messaggio chat non valida."));
        }
        sequences.push_back(*sequence);
    }
    if (_listedGeneration != _generation) {
        _listedGeneration = _generation;
        _lastSeenSequence = _isReceiver() ? std::optional<std::int64_t>(_startSequence.value_or(0)) : std::nullopt;
        _readMark = 0;
    }
    const std::optional<std::int64_t> baseline = _lastSeenSequence;
    std::int64_t highest = baseline.value_or(0);
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const std::int64_t sequence = sequences[i];
        if (baseline && sequence > *baseline && json::text(copy[i], "senderRole") != _role) {
            _notifyIncoming(copy[i], sequence);
            if (!*alive || _isDisposed) {
                co_return;
            }
        }
        highest = std::max(highest, sequence);
    }
    _lastSeenSequence = highest;
    // A poll that lists what is shown already tells nobody: each notice redraws the open dialog.
    const bool changed = copy != _messages || _error.has_value();
    _messages = std::move(copy);
    _error.reset();
    if (changed) {
        _notifyListeners();
    }
}

void DeviceChatChannel::_notifyIncoming(const Json& message, std::int64_t sequence)
{
    // An incoming message counts as activity and so keeps the polling going for the length of
    // activityWindow.
    _lastActivity = _now();
    // The callback runs only while no chat view is open; the notification below is shown in both
    // cases.
    if (_openCount == 0 && _onIncoming) {
        _onIncoming();
    }
    QString title = json::text(message, "senderName");
    if (!json::member(message, "senderName")) {
        title = _isReceiver() ? QStringLiteral("Tecnico")
                              : (_peerName && !_peerName->isEmpty() ? *_peerName : QStringLiteral("Utente"));
    }
    // Combines device, generation and sequence, so equal sequence numbers in two conversations
    // give different inputs. _generation must be set here, as it is dereferenced.
    const QString id =
        chatNotificationId(QStringLiteral("device"), QStringList{_deviceId, *_generation}, QString::number(sequence));
    _showChatNotification(json::text(message, "text"), id, title,
                          ZembraWindowsNotifications::chatNotificationPayload(_deviceId, QStringLiteral("device"),
                                                                              _generation));
}

QCoro::Task<void> DeviceChatChannel::send(QString text)
{
    if (!_generation) {
        throw StateError(QStringLiteral("Chat non ancora disponibile."));
    }
    const std::shared_ptr<bool> alive = _alive;
    const QString action = QStringLiteral("send");
    const std::optional<QString> generation = _generation;
    const std::optional<QString> body = text;
    // A failed request throws to the caller, while a failure of the refresh that follows ends up
    // in _error. The sent text is not stored locally; it appears once a list returns it.
    co_await _request(action, generation, body);
    if (!*alive) {
        co_return;
    }
    _lastActivity = _now();
    co_await refresh();
}

void DeviceChatChannel::openChat()
{
    if (_isDisposed) {
        return;
    }
    // A count and not a flag, so with two views open, closing one leaves the conversation active.
    ++_openCount;
    _lastActivity = _now();
    _notifyListeners();
}

void DeviceChatChannel::closeChat()
{
    if (_isDisposed || _openCount == 0) {
        return;
    }
    --_openCount;
    // Everything listed by the time a view closes counts as read: sequences 3, 5 and 4 move the
    // mark to 5. Messages without a readable sequence are skipped, and the mark never moves down
    // within a generation.
    for (const Json& message : _messages) {
        try {
            if (const std::optional<std::int64_t> sequence = sequenceOf(message)) {
                _readMark = std::max(_readMark, *sequence);
            }
        } catch (const FormatError&) {
        }
    }
    _notifyListeners();
}

void DeviceChatChannel::acceptHeartbeat(const QString& chatGeneration, std::int64_t chatLastOperatorSeq,
                                        bool chatHeartbeatSupported)
{
    if (_isDisposed || !_isReceiver()) {
        return;
    }
    // _pollTick() uses this flag to let an idle receiver rely on heartbeats instead of its own
    // polling.
    _heartbeatCarriesChat = chatHeartbeatSupported;
    if (!chatHeartbeatSupported) {
        return;
    }
    if (!_generation) {
        start();
        return;
    }
    // Nothing is fetched while the generation matches and the sequence has been seen: with 12
    // seen, a heartbeat with 12 returns here and one with 13 refreshes. Another generation also
    // leads to a refresh.
    if (chatGeneration == *_generation && _lastSeenSequence.value_or(0) >= chatLastOperatorSeq) {
        return;
    }
    refresh();
}

int DeviceChatChannel::unreadCount() const
{
    int count = 0;
    for (const Json& message : _messages) {
        std::optional<std::int64_t> sequence;
        try {
            sequence = sequenceOf(message);
        } catch (const FormatError&) {
        }
        // Own messages and those without a readable sequence are left out of the count.
        if (sequence && *sequence > _readMark && json::text(message, "senderRole") != _role) {
            ++count;
        }
    }
    return count;
}

QCoro::Task<void> DeviceChatChannel::close()
{
    if (_pollTimer) {
        _pollTimer->stop();
    }
    // Only the receiver ends the conversation on the backend, and a failed request throws to the
    // caller. No member is used after the wait, so the alive flag is not needed here.
    if (_isReceiver() && _generation) {
        const QString action = QStringLiteral("close");
        const std::optional<QString> generation = _generation;
        const std::optional<QString> none;
        co_await _request(action, generation, none);
    }
}

void DeviceChatChannel::dispose()
{
    // Sends no request itself, unlike close(). Coroutines still waiting see the flag when they
    // resume, and dropping all connections to changed() keeps former listeners from being called.
    _isDisposed = true;
    if (_pollTimer) {
        _pollTimer->stop();
    }
    disconnect(this, &DeviceChatChannel::changed, nullptr, nullptr);
}

}  // namespace zembra
