/*
 * Serves the start, list, send and close actions on the one conversation stored inside each device
 * record. Except for start, an action must name the open generation before it can read or change
 * anything. Changes only mark the state dirty; writing it is left to the caller's side.
 */
#include "backend/device_chats.h"

#include "backend/function_error.h"
#include "backend/request_fields.h"
#include "backend/secret_tokens.h"

namespace zembra::backend {

namespace {

// The same bound as a session chat message; the chat dialogs send no more.
constexpr qsizetype maxMessageLength = 2000;

// Every listing returns the whole conversation; this keeps one reply and the state file bounded.
constexpr std::size_t maxMessagesPerGeneration = 5000;

constexpr int generationLength = 20;

// Any other sender role is treated as the operator side.
const QString deviceRole = QStringLiteral("device");

}  // namespace

DeviceChats::DeviceChats(BackendState& state) : _state(state) {}

// Keeps the stored order; a chat without messages gives an empty array, not null.
Json DeviceChats::messagesOf(const DeviceChat& chat)
{
    Json messages = Json::array();
    for (const ChatMessage& message : chat.messages) {
        messages.push_back({{"sequence", message.sequence},
                            {"senderRole", message.senderRole.toStdString()},
                            {"text", message.text.toStdString()},
                            {"createdAtMs", message.createdAtMs}});
    }
    return messages;
}

Json DeviceChats::handle(DeviceRecord& device, const Json& body, const QString& senderRole)
{
    const QString action = fields::required(body, "action");
    const bool receiverSide = senderRole == deviceRole;
    // Handled before the generation check, because a starting receiver may not have one yet.
    if (action == QLatin1String("start") && receiverSide) {
        return start(device);
    }
    // An operator's start or close ends here with 400, whatever the state of the chat.
    if (action != QLatin1String("list") && action != QLatin1String("send")
        && !(action == QLatin1String("close") && receiverSide)) {
        throw FunctionError(400, QStringLiteral("invalid_action"));
    }
    const QString generation = fields::required(body, "generation");
    requireOpen(device, generation);
    DeviceChat& chat = device.chat;
    if (action == QLatin1String("list")) {
        return {{"generation", chat.generation.toStdString()}, {"messages", messagesOf(chat)}};
    }
    // Closing keeps the messages and the generation in the record until the next start replaces
    // them.
    if (action == QLatin1String("close")) {
        chat.open = false;
        _state.markDirty();
        return {{"generation", chat.generation.toStdString()}};
    }
    const QString text = fields::required(body, "text");
    // Trimming only detects blank text; the message is stored as sent. The length counts UTF-16
    // units, so 2000 pass and an emoji may take two.
    if (text.trimmed().isEmpty() || text.size() > maxMessageLength) {
        fields::refuse("text");
    }
    // Start resumes an open chat, so a full one accepts messages again only after close and then
    // start.
    if (chat.messages.size() >= maxMessagesPerGeneration) {
        throw FunctionError(429, QStringLiteral("chat_full"));
    }
    // Messages are only ever appended within a generation, so the count gives the next number:
    // after 3 messages comes 4.
    const std::int64_t sequence = std::int64_t(chat.messages.size()) + 1;
    // The newest number is also kept per side; the heartbeat reports the operator's, so the
    // receiver can spot news without listing.
    chat.messages.push_back(
        {.sequence = sequence, .senderRole = senderRole, .text = text, .createdAtMs = BackendState::nowMs()});
    (receiverSide ? chat.lastDeviceSeq : chat.lastOperatorSeq) = sequence;
    _state.markDirty();
    return {{"generation", chat.generation.toStdString()}, {"sequence", sequence}};
}

Json DeviceChats::start(DeviceRecord& device)
{
    DeviceChat& chat = device.chat;
    // A receiver that lost its generation (restart) resumes the open conversation.
    if (!chat.open) {
        // Replacing the whole record drops the old messages and both per-side counters, so
        // numbering restarts at 1.
        chat = DeviceChat();
        chat.generation = SecretTokens::randomId(generationLength);
        chat.open = true;
        _state.markDirty();
    }
    // The receiver notifies only what comes after this: a resumed conversation's messages were seen before.
    const std::int64_t lastSequence = chat.messages.empty() ? 0 : chat.messages.back().sequence;
    return {{"generation", chat.generation.toStdString()}, {"lastSequence", lastSequence}};
}

// With "B" open, a request for "A" gets chat_replaced; once "B" is closed, even "B" gets
// chat_closed.
void DeviceChats::requireOpen(const DeviceRecord& device, const QString& generation) const
{
    if (device.chat.open && device.chat.generation == generation) {
        return;
    }
    throw FunctionError(410, device.chat.open ? QStringLiteral("chat_replaced") : QStringLiteral("chat_closed"));
}

}  // namespace zembra::backend
