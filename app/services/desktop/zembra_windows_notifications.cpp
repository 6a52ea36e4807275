#include "app/services/desktop/zembra_windows_notifications.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "platform/notifications/desktop_notifications.h"

#include <QCryptographicHash>
#include <QDBusConnection>

namespace zembra {

namespace {

const QString connectPrefix = QStringLiteral("connect:");

// The first line of `text`, trimmed; lines end at a line feed, with or without a carriage return.
QString notificationBody(const QString& text)
{
    // Trimming also drops the carriage return: "Ciao\r\nseconda" gives "Ciao". Text that begins
    // with a line feed has an empty first line and gets the fallback, whatever its later lines
    // hold.
    const QString body = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    return body.isEmpty() ? QStringLiteral("Hai ricevuto un messaggio.") : body;
}

// The "connect:" action is both the notification's payload and its one button.
QList<NotificationAction> connectActions(const QString& action)
{
    return {NotificationAction{.key = action, .label = QStringLiteral("Connetti")}};
}

}  // namespace

// Held by shared_ptr so that a coroutine still suspended when the service is destroyed keeps the
// data it works on.
struct ZembraWindowsNotifications::State {
    std::function<std::unique_ptr<DesktopNotifications>()> createPlugin;
    std::unique_ptr<DesktopNotifications> _plugin;
    ChatNotificationDeduplicator _chatDeduplicator;
    // Set by initialize() and never cleared; while false, _ensureInitialized does nothing.
    bool enabled = false;
    bool initialized = false;
    // Holds a value only while one caller runs _initialize; others await it instead of starting a
    // second run.
    std::optional<Completer<void>> initializationInFlight;
    int notificationCounter = 0;
    ChatHandler chatHandler;
    // The newest token issued. Registrations count from 1, so 0 matches none of them.
    ChatHandlerToken chatHandlerToken = 0;
    // One slot, not a queue: a later tap replaces an earlier one that no handler has taken.
    std::optional<QString> pendingChatPayload;
    ConnectHandler connectHandler;
    std::optional<QString> pendingConnectDeviceId;

    explicit State(Options options)
        : createPlugin(std::move(options.createPlugin)), _chatDeduplicator(std::move(options.deduplicator))
    {
    }

    DesktopNotifications& plugin()
    {
        // Created on first use, so constructing the service does not yet open the session bus.
        if (!_plugin) {
            _plugin = createPlugin ? createPlugin() : std::make_unique<DesktopNotifications>(QDBusConnection::sessionBus());
        }
        return *_plugin;
    }
};

ZembraWindowsNotifications& ZembraWindowsNotifications::instance()
{
    // Allocated once and never deleted, so no destructor runs during static teardown at exit.
    static ZembraWindowsNotifications* service = new ZembraWindowsNotifications(Options{});
    return *service;
}

ZembraWindowsNotifications::ZembraWindowsNotifications(Options options)
    : _state(std::make_shared<State>(std::move(options)))
{
}

ZembraWindowsNotifications::~ZembraWindowsNotifications() = default;

bool ZembraWindowsNotifications::isInitialized() const
{
    return _state->initialized;
}

QCoro::Task<void> ZembraWindowsNotifications::initialize()
{
    // Must come before the call below, which returns without doing anything while this is false.
    _state->enabled = true;
    co_await _ensureInitialized(_state);
}

QCoro::Task<void> ZembraWindowsNotifications::_ensureInitialized(std::shared_ptr<State> state)
{
    // Returning here does not mean success: callers that need the plugin must check `initialized`
    // themselves, as _showNow does.
    if (!state->enabled || state->initialized) {
        co_return;
    }
    if (state->initializationInFlight) {
        // A copy, because the running caller resets the optional before it completes the
        // completer; a reference into the optional would be left dangling.
        const Completer<void> running = *state->initializationInFlight;
        co_await running;
        co_return;
    }
    Completer<void> running;
    // Stored before the first suspension, so a call that arrives while the plugin starts finds it
    // and waits.
    state->initializationInFlight = running;
    try {
        co_await _initialize(state);
    } catch (...) {
        // Cleared before the waiters are told, so one that retries starts a new attempt rather
        // than awaiting the failed one.
        state->initializationInFlight.reset();
        running.fail(std::current_exception());
        throw;
    }
    state->initializationInFlight.reset();
    running.complete();
}

QCoro::Task<void> ZembraWindowsNotifications::_initialize(std::shared_ptr<State> state)
{
    if (state->initialized) {
        co_return;
    }
    // The plugin belongs to State and is given this callback; a shared_ptr in it could form a
    // cycle that keeps both alive. A tap after State is gone is ignored.
    std::weak_ptr<State> weak = state;
    // Named first: GCC 12 co_await temporaries.
    DesktopNotifications::TapHandler onTap = [weak](const NotificationResponse& response) {
        if (auto alive = weak.lock()) {
            _handleNotificationResponse(*alive, response);
        }
    };
    const bool available = co_await state->plugin().initialize(std::move(onTap));
    // An unavailable service is not an exception: the flag stays false and the next message tries
    // again.
    state->initialized = available;
    if (!available) {
        ZembraDiagnostics::print(QStringLiteral("macOS notification initialization failed."));
    }
}

QCoro::Task<void> ZembraWindowsNotifications::showChatMessage(const QString& text, const QString& notificationId,
                                                              const QString& title,
                                                              const std::optional<QString>& tapPayload)
{
    std::shared_ptr<State> state = _state;
    // Copies made before the first suspension: callers need not keep the arguments alive.
    ChatNotificationDeduplicator::Show show = [state, text, title, tapPayload] {
        return _showNow(state, text, title, tapPayload);
    };
    QString identity = notificationId;
    try {
        // The deduplicator receives the identity and a callback, and the actual showing happens
        // only through that callback. Failures it passes on end in the catch below.
        co_await state->_chatDeduplicator.deliver(std::move(identity), std::move(show));
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Chat notification failed: ") + errorText(error));
    }
}

QCoro::Task<void> ZembraWindowsNotifications::_showNow(std::shared_ptr<State> state, QString text, QString title,
                                                       std::optional<QString> tapPayload, QList<NotificationAction> actions)
{
    co_await _ensureInitialized(state);
    if (!state->initialized) {
        throw StateError(QStringLiteral("Notification initialization failed"));
    }
    const int id = ++state->notificationCounter;
    const QString body = notificationBody(text);
    co_await state->plugin().show(id, title, body, tapPayload, std::move(actions));
}

QCoro::Task<void> ZembraWindowsNotifications::showQueuedDevice(const QString& deviceId, const QString& title,
                                                               const QString& body)
{
    std::shared_ptr<State> state = _state;
    // Named first: GCC 12 co_await temporaries.
    std::optional<QString> payload = connectPrefix + deviceId;
    QList<NotificationAction> actions = connectActions(*payload);
    try {
        co_await _showNow(state, body, title, std::move(payload), std::move(actions));
    } catch (const std::exception& error) {
        ZembraDiagnostics::print(QStringLiteral("Connect notification failed: ") + errorText(error));
    }
}

void ZembraWindowsNotifications::_handleNotificationResponse(State& state, const NotificationResponse& response)
{
    // A pressed action takes precedence over the notification's payload; both are read in the same
    // format.
    const QString text = !response.actionId.isEmpty() ? response.actionId : response.payload.value_or(QString());
    if (text.startsWith(connectPrefix)) {
        // "connect: abc " yields "abc"; a bare "connect:" names no device and is dropped.
        const QString deviceId = text.mid(connectPrefix.size()).trimmed();
        if (deviceId.isEmpty()) {
            return;
        }
        if (state.connectHandler) {
            // Copy: the handler may replace itself.
            ConnectHandler handler = state.connectHandler;
            handler(deviceId);
        } else {
            state.pendingConnectDeviceId = deviceId;
        }
        return;
    }
    Json decoded;
    try {
        decoded = json::parse(text.toUtf8());
    } catch (const FormatError&) {
        return;
    }
    // The original text is passed on, not the decoded value, so the receiver can read it with
    // readChatNotificationPayload. Other types are ignored.
    if (const Json* type = json::member(decoded, "type"); type && *type == "chat") {
        _dispatchChatPayload(state, text);
    }
}

void ZembraWindowsNotifications::_dispatchChatPayload(State& state, const QString& payload)
{
    if (state.chatHandler) {
        // Called through a copy for the same reason as the connect handler: the call may register
        // or clear a handler.
        ChatHandler handler = state.chatHandler;
        handler(payload);
    } else {
        state.pendingChatPayload = payload;
    }
}

ZembraWindowsNotifications::ChatHandlerToken ZembraWindowsNotifications::setChatHandler(ChatHandler handler)
{
    // Even an empty handler uses up a token, which makes all earlier ones stale. If one screen
    // holds 1 and the next gets 2, clearChatHandler(1) leaves the second in place.
    const ChatHandlerToken token = ++_state->chatHandlerToken;
    _state->chatHandler = std::move(handler);
    if (_state->chatHandler && _state->pendingChatPayload) {
        const QString payload = *_state->pendingChatPayload;
        // Emptied before the call, so a handler that registers again from inside does not get the
        // same tap twice. The handler runs before this method has returned its token.
        _state->pendingChatPayload.reset();
        ChatHandler current = _state->chatHandler;
        current(payload);
    }
    return token;
}

std::optional<ZembraWindowsNotifications::ChatTap> ZembraWindowsNotifications::readChatNotificationPayload(
    const QString& payload)
{
    Json decoded;
    try {
        decoded = json::parse(payload.toUtf8());
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (!decoded.is_object() || json::text(decoded, "type") != QLatin1String("chat")) {
        return std::nullopt;
    }
    ChatTap tap{.kind = json::text(decoded, "kind"), .id = json::text(decoded, "id")};
    // The id is required, while a missing kind does not reject the payload here.
    if (tap.id.isEmpty()) {
        return std::nullopt;
    }
    if (const Json* generation = json::member(decoded, "generation"); generation && !generation->is_null()) {
        tap.generation = json::textForm(*generation);
    }
    return tap;
}

void ZembraWindowsNotifications::clearChatHandler(ChatHandlerToken token)
{
    if (_state->chatHandlerToken == token) {
        _state->chatHandler = {};
    }
}

void ZembraWindowsNotifications::setConnectHandler(ConnectHandler handler)
{
    _state->connectHandler = std::move(handler);
    // With an empty handler the waiting device id stays for a later registration.
    if (_state->connectHandler && _state->pendingConnectDeviceId) {
        const QString deviceId = *_state->pendingConnectDeviceId;
        _state->pendingConnectDeviceId.reset();
        ConnectHandler current = _state->connectHandler;
        current(deviceId);
    }
}

QString ZembraWindowsNotifications::chatNotificationPayload(const QString& id, const QString& kind,
                                                            const std::optional<QString>& generation)
{
    Json payload = Json::object();
    payload["type"] = "chat";
    payload["kind"] = kind.toStdString();
    payload["id"] = id.toStdString();
    // Left out rather than written as null when there is none; the reader treats both alike.
    if (generation) {
        payload["generation"] = generation->toStdString();
    }
    return json::toText(payload);
}

void showChatNotificationWithoutWaiting(const QString& text, const QString& notificationId, const QString& title,
                                        const QString& tapPayload)
{
    // The returned task is dropped on purpose: a QCoro task starts running when called and carries
    // on without its task object, and showChatMessage reports its own failures.
    ZembraWindowsNotifications::instance().showChatMessage(text, notificationId, title,
                                                          std::optional<QString>(tapPayload));
}

QString chatNotificationId(const QString& kind, const QStringList& scope, const QString& messageId)
{
    // The scope stays a nested array so that part boundaries count in the hash: ["a","b"] and
    // ["ab"] give different ids.
    Json scopeList = Json::array();
    for (const QString& part : scope) {
        scopeList.push_back(part.toStdString());
    }
    const Json identity = Json::array({kind.toStdString(), scopeList, messageId.toStdString()});
    // Compact JSON with non-ASCII characters written as they are, so both sides hash the same bytes.
    const std::string text = identity.dump(-1, ' ', false);
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex());
}

QString chatNotificationId(const QString& kind, const QString& scope, const QString& messageId)
{
    // An empty scope text becomes [""], which hashes differently from an empty list.
    return chatNotificationId(kind, QStringList{scope}, messageId);
}

}  // namespace zembra
